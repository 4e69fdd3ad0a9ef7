// The built libORB_egl.so: its dynamic interface, its target and its version
// marker.
#include <gtest/gtest.h>

#include <elf.h>

#include <string_view>

#include "elf_file.h"
#include "library_interface.h"

namespace {

const ElfFile &Library() {
    static const auto file = ReadElfFile(ORB_EGL_LIBRARY_PATH);
    if (!file) ADD_FAILURE() << "cannot read " << ORB_EGL_LIBRARY_PATH;
    static const ElfFile empty;
    return file ? *file : empty;
}

TEST(Library, DefinesExactlyTheExportedOperations) {
    EXPECT_EQ(Library().definedDynamicSymbols, kExportedOperations);
    for (const auto &hal : kHalOperations) EXPECT_EQ(Library().definedDynamicSymbols.count(hal), 0u) << hal;
}

TEST(Library, IsBuiltForTheTarget) {
#if defined(__arm__)
    EXPECT_FALSE(Library().is64);
    EXPECT_EQ(Library().machine, EM_ARM);
#elif defined(__x86_64__)
    EXPECT_TRUE(Library().is64);
    EXPECT_EQ(Library().machine, EM_X86_64);
#endif
}

// The driver's EGL library loads the file by this name, and the loader
// matches it against the SONAME.
TEST(Library, IsNamedLikeTheFileTheEglLibraryLoads) { EXPECT_EQ(Library().soname, "libORB_egl.so"); }

TEST(Library, CarriesItsVersionMarker) {
    const auto &bytes = Library().bytes;
    auto version = VersionOfMarker(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, ORB_EGL_EXPECTED_VERSION);
}

}  // namespace
