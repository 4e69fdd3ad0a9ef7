// The Debian package of libORB_egl for the board (./run package), read as
// dpkg and the board's loader read it: its files, its control fields, and
// the library inside it.  ORB_PACKAGE_FILE names the .deb.
#include <gtest/gtest.h>

#include <elf.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "elf_file.h"
#include "library_interface.h"

namespace {

// What `command` writes on standard output; nullopt when it fails.
std::optional<std::string> Output(const std::string &command) {
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

std::string Quoted(const std::string &text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char *file = std::getenv("ORB_PACKAGE_FILE");
        if (file) deb_ = file;
    }

    void SetUp() override { ASSERT_FALSE(deb_.empty()) << "ORB_PACKAGE_FILE names no package (./run package makes it)"; }

    // The regular files the package installs, without the leading "./".
    static std::set<std::string> Files() {
        auto listing = Output("dpkg-deb -c " + Quoted(deb_));
        EXPECT_TRUE(listing) << "dpkg-deb -c " << deb_ << " failed";
        std::set<std::string> files;
        std::istringstream lines(listing.value_or(""));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == 'd') continue;  // folders
            auto path = line.substr(line.find("./") + 2);
            files.insert(path);
        }
        return files;
    }

    static std::string Field(const std::string &name) {
        auto value = Output("dpkg-deb -f " + Quoted(deb_) + " " + name);
        EXPECT_TRUE(value) << "dpkg-deb -f " << name << " failed";
        std::string v = value.value_or("");
        while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
        return v;
    }

    static ElfFile Library() {
        std::string member;
        for (const auto &f : Files())
            if (f.ends_with("/libORB_egl.so")) member = f;
        EXPECT_FALSE(member.empty()) << "the package holds no libORB_egl.so";
        auto bytes = Output("dpkg-deb --fsys-tarfile " + Quoted(deb_) + " | tar -xOf - " + Quoted("./" + member));
        EXPECT_TRUE(bytes) << "cannot extract " << member;
        const std::string contents = bytes.value_or("");
        auto elf = ParseElfFile(std::vector<std::uint8_t>(contents.begin(), contents.end()));
        EXPECT_TRUE(elf) << member << " is no well-formed ELF object";
        return elf.value_or(ElfFile{});
    }

    static inline std::string deb_;
};

constexpr const char *kLibDir = "usr/lib/arm-linux-gnueabihf/";

TEST_F(Package, HoldsTheLibraryTheHeadersAndTheConsumerFilesOnly) {
    const std::string lib = kLibDir;
    std::set<std::string> expected = {
        lib + "libORB_egl.so",
        lib + "pkgconfig/ORB_egl.pc",
        lib + "cmake/ORB_egl/ORB_eglConfig.cmake",
        lib + "cmake/ORB_egl/ORB_eglConfigVersion.cmake",
        lib + "cmake/ORB_egl/ORB_eglTargets.cmake",
        "usr/include/ORB_egl/kw_display.h",
        "usr/include/ORB_egl/kw_hal.h",
        "usr/include/ORB_egl/kw_os.h",
        "usr/include/ORB_egl/kw_os_event.h",
        "usr/include/ORB_egl/kw_os_pixmap.h",
        "usr/include/ORB_egl/kw_types.h",
    };
    std::set<std::string> files = Files();
    // The export file of the build type is the one name that depends on the build.
    std::erase_if(files, [&](const std::string &f) {
        return f.starts_with(lib + "cmake/ORB_egl/ORB_eglTargets-") && f.ends_with(".cmake");
    });
    EXPECT_EQ(files, expected);
}

TEST_F(Package, IsForArmhfWithTheLibrarysVersion) {
    EXPECT_EQ(Field("Package"), "liborb-egl");
    EXPECT_EQ(Field("Architecture"), "armhf");
    EXPECT_EQ(Field("Version"), ORB_EGL_EXPECTED_VERSION);
    const auto &bytes = Library().bytes;
    EXPECT_EQ(VersionOfMarker(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size())),
              ORB_EGL_EXPECTED_VERSION);
}

// Every library the loader must find for libORB_egl.so is a dependency,
// except the board's HAL, which comes with the driver and no Debian package.
TEST_F(Package, DependsOnThePackagesOfTheLibrariesItLoads) {
    const std::map<std::string, std::string> kPackageOf = {
        {"libX11.so.6", "libx11-6"},     {"libXext.so.6", "libxext6"},   {"libXfixes.so.3", "libxfixes3"},
        {"libXdamage.so.1", "libxdamage1"}, {"libdrm.so.2", "libdrm2"},   {"libc.so.6", "libc6"},
        {"libm.so.6", "libc6"},          {"libgcc_s.so.1", "libgcc-s1"}, {"libstdc++.so.6", "libstdc++6"},
    };
    std::set<std::string> depends;
    std::istringstream items(Field("Depends"));
    for (std::string item; std::getline(items, item, ',');) {
        auto start = item.find_first_not_of(' ');
        depends.insert(item.substr(start, item.find_first_of(" (", start) - start));
    }
    const ElfFile library = Library();
    EXPECT_NE(std::find(library.needed.begin(), library.needed.end(), "libORB.so"), library.needed.end());
    for (const auto &needed : library.needed) {
        SCOPED_TRACE(needed);
        if (needed == "libORB.so") continue;
        auto package = kPackageOf.find(needed);
        ASSERT_NE(package, kPackageOf.end()) << "a library with no known package";
        EXPECT_EQ(depends.count(package->second), 1u) << "Depends: " << Field("Depends");
    }
    for (const auto &d : depends) EXPECT_EQ(d.find("orb"), std::string::npos) << d;
}

TEST_F(Package, HoldsAnArmLibraryThatTheLoaderFindsByItsNameAlone) {
    const ElfFile library = Library();
    EXPECT_FALSE(library.is64);
    EXPECT_EQ(library.machine, EM_ARM);
    EXPECT_EQ(library.soname, "libORB_egl.so");
    EXPECT_FALSE(library.runpath) << "RUNPATH " << library.runpath.value_or("");
    EXPECT_FALSE(library.rpath) << "RPATH " << library.rpath.value_or("");
}

TEST_F(Package, HoldsALibraryExportingTheOperationsOnly) {
    EXPECT_EQ(Library().definedDynamicSymbols, kExportedOperations);
}

}  // namespace
