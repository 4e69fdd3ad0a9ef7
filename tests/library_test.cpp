// The built libORB_egl.so: its dynamic interface, its target and its version
// marker.
#include <gtest/gtest.h>

#include <elf.h>

#include <regex>

#include "elf_file.h"

namespace {

// The operations the EGL library may call, as far as they are built.
const std::set<std::string> kExportedOperations = {};

// The HAL's own operations, which only libORB may define.
const std::set<std::string> kHalOperations = {
    "kwoOS_DeviceControl", "kwoOS_GetBaseAddress", "kwoOS_LoadLibrary", "kwoOS_FreeLibrary",
    "kwoHAL_Call",         "kwoHAL_Commit",        "kwoSURF_Resolve",
};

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

TEST(Library, CarriesItsVersionMarker) {
    const auto &bytes = Library().bytes;
    std::string text(bytes.begin(), bytes.end());
    std::smatch found;
    ASSERT_TRUE(std::regex_search(text, found, std::regex(R"(\$VERSION\$([^:$\n]+):([0-9]+):([^:$\n]+)\$\n)")));
    EXPECT_EQ(found[1].str(), ORB_EGL_EXPECTED_VERSION);
}

}  // namespace
