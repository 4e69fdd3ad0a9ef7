// The Debian packages of libORB_egl for the board (./run package), read as
// dpkg, lintian, a debugger and the board's loader read them: their files,
// their control fields, and the objects inside them.  ORB_PACKAGE_DIR names
// the folder that holds the .deb files.
#include <gtest/gtest.h>

#include <elf.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "elf_file.h"
#include "library_interface.h"

namespace {

struct Ran {
    int status = -1;  // the exit status, -1 when it did not exit
    std::string out;
};

// What `command` writes on standard output, and how it ended.
Ran Execute(const std::string &command) {
    Ran run;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
    const int status = pclose(pipe);
    if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

std::optional<std::string> Output(const std::string &command) {
    Ran run = Execute(command);
    if (run.status != 0) return std::nullopt;
    return run.out;
}

std::string Quoted(const std::string &text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string Trimmed(std::string v) {
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return v;
}

// One .deb, read through dpkg-deb.
class Deb {
public:
    explicit Deb(std::string path) : path_(std::move(path)) {}
    const std::string &Path() const { return path_; }

    // The regular files it installs, without the leading "./".
    std::set<std::string> Files() const {
        auto listing = Output("dpkg-deb -c " + Quoted(path_));
        EXPECT_TRUE(listing) << "dpkg-deb -c " << path_ << " failed";
        std::set<std::string> files;
        std::istringstream lines(listing.value_or(""));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == 'd') continue;  // folders
            files.insert(line.substr(line.find("./") + 2));
        }
        return files;
    }

    std::string Field(const std::string &name) const {
        auto value = Output("dpkg-deb -f " + Quoted(path_) + " " + name);
        EXPECT_TRUE(value) << "dpkg-deb -f " << name << " failed";
        return Trimmed(value.value_or(""));
    }

    std::string Contents(const std::string &member) const {
        auto bytes = Output("dpkg-deb --fsys-tarfile " + Quoted(path_) + " | tar -xOf - " + Quoted("./" + member));
        EXPECT_TRUE(bytes) << "cannot extract " << member << " from " << path_;
        return bytes.value_or("");
    }

    // The ELF objects among its files, by path.
    std::map<std::string, ElfFile> Objects() const {
        std::map<std::string, ElfFile> objects;
        for (const auto &f : Files()) {
            const std::string bytes = Contents(f);
            if (bytes.compare(0, 4, "\177ELF") != 0) continue;
            auto elf = ParseElfFile(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
            EXPECT_TRUE(elf) << f << " is no well-formed ELF object";
            if (elf) objects.emplace(f, std::move(*elf));
        }
        return objects;
    }

private:
    std::string path_;
};

// Where a debugger looks for the debug information of the object with this
// build id.
std::string DebugFileOf(const std::string &buildId) {
    return "usr/lib/debug/.build-id/" + buildId.substr(0, 2) + "/" + buildId.substr(2) + ".debug";
}

constexpr const char *kRuntime = "liborb-egl", *kDev = "liborb-egl-dev", *kDebug = "liborb-egl-dbg",
                      *kTools = "liborb-egl-tools";
constexpr const char *kLibDir = "usr/lib/arm-linux-gnueabihf/";

class Packages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char *dir = std::getenv("ORB_PACKAGE_DIR");
        if (!dir) return;
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(dir, error))
            if (entry.path().extension() == ".deb") {
                const std::string name = entry.path().filename().string();
                debs_.emplace(name.substr(0, name.find('_')), Deb(entry.path().string()));
            }
    }
    static void TearDownTestSuite() { debs_.clear(); }

    void SetUp() override {
        ASSERT_NE(std::getenv("ORB_PACKAGE_DIR"), nullptr) << "ORB_PACKAGE_DIR names no folder (./run package fills one)";
        for (const char *name : {kRuntime, kDev, kDebug, kTools})
            ASSERT_EQ(debs_.count(name), 1u) << "no package " << name;
    }

    static const Deb &Package(const std::string &name) { return debs_.at(name); }

    static ElfFile Library() {
        const auto objects = Package(kRuntime).Objects();
        auto library = objects.find(std::string(kLibDir) + "libORB_egl.so");
        EXPECT_NE(library, objects.end()) << "the runtime package holds no libORB_egl.so";
        return library != objects.end() ? library->second : ElfFile{};
    }

    // Every package holds its copyright file and its Debian changelog
    // where Debian puts them.
    static std::set<std::string> WithDocuments(const std::string &package, std::set<std::string> files) {
        files.insert("usr/share/doc/" + package + "/copyright");
        files.insert("usr/share/doc/" + package + "/changelog.Debian.gz");
        return files;
    }

    static inline std::map<std::string, Deb> debs_;
};

TEST_F(Packages, SplitTheFilesAsDebianSplitsALibrary) {
    const std::string lib = kLibDir;
    EXPECT_EQ(Package(kRuntime).Files(), WithDocuments(kRuntime, {lib + "libORB_egl.so"}));
    EXPECT_EQ(Package(kTools).Files(),
              WithDocuments(kTools, {"usr/bin/orb-egl-info", "usr/share/man/man1/orb-egl-info.1.gz"}));

    std::set<std::string> dev = Package(kDev).Files();
    // The installed CMake package names the configuration it was built in:
    // an optimised one.
    const std::set<std::string> optimised = {lib + "cmake/ORB_egl/ORB_eglTargets-relwithdebinfo.cmake",
                                             lib + "cmake/ORB_egl/ORB_eglTargets-release.cmake"};
    const auto built = std::find_if(dev.begin(), dev.end(), [&](const std::string &f) { return optimised.count(f); });
    EXPECT_NE(built, dev.end()) << "no export file of RelWithDebInfo or Release";
    if (built != dev.end()) dev.erase(built);
    EXPECT_EQ(dev, WithDocuments(kDev, {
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
                                       }));
}

// Each object the other packages install is stripped, and the debug
// package holds its debug information where a debugger looks it up by the
// object's build id, and nothing else.
TEST_F(Packages, HoldStrippedObjectsWhoseDebugInformationTheDebugPackageFilesByBuildId) {
    std::set<std::string> expected;
    std::map<std::string, std::string> objectOf;  // debug file -> object
    for (const auto &[name, deb] : debs_) {
        if (name == kDebug) continue;
        for (const auto &[path, object] : deb.Objects()) {
            SCOPED_TRACE(path);
            EXPECT_EQ(object.sections.count(".symtab"), 0u) << "not stripped";
            EXPECT_EQ(std::count_if(object.sections.begin(), object.sections.end(),
                                    [](const std::string &s) { return s.starts_with(".debug"); }),
                      0);
            ASSERT_GT(object.buildId.size(), 2u) << "no build id";
            const std::string debug = DebugFileOf(object.buildId);
            expected.insert(debug);
            objectOf[debug] = path;
        }
    }
    EXPECT_EQ(objectOf.size(), expected.size());
    EXPECT_TRUE(std::any_of(objectOf.begin(), objectOf.end(),
                            [](const auto &d) { return d.second.ends_with("/libORB_egl.so"); }));
    const Deb &debug = Package(kDebug);
    EXPECT_EQ(debug.Files(), WithDocuments(kDebug, expected));
    for (const auto &[path, info] : debug.Objects()) {
        SCOPED_TRACE(path);
        EXPECT_EQ(info.machine, EM_ARM);
        EXPECT_EQ(info.sections.count(".debug_info"), 1u) << "no debug information";
        ASSERT_GT(info.buildId.size(), 2u) << "no build id";
        EXPECT_EQ(DebugFileOf(info.buildId), path) << "the debug information of another build";
    }
}

TEST_F(Packages, AreForArmhfWithTheLibrarysVersion) {
    const std::string version = Package(kRuntime).Field("Version");
    EXPECT_TRUE(version.starts_with(std::string(ORB_EGL_EXPECTED_VERSION) + "-")) << version;
    for (const auto &[name, deb] : debs_) {
        SCOPED_TRACE(name);
        EXPECT_EQ(deb.Field("Package"), name);
        EXPECT_EQ(deb.Field("Architecture"), "armhf");
        EXPECT_EQ(deb.Field("Version"), version);
        EXPECT_EQ(deb.Path(), (std::filesystem::path(deb.Path()).parent_path() / (name + "_" + version + "_armhf.deb")).string());
        const std::string maintainer = deb.Field("Maintainer");
        EXPECT_EQ(maintainer.find("localhost"), std::string::npos) << maintainer;
        EXPECT_FALSE(deb.Field("Homepage").empty());
    }
    const auto &bytes = Library().bytes;
    EXPECT_EQ(VersionOfMarker(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size())),
              ORB_EGL_EXPECTED_VERSION);
}

// The development, debug and tools packages are of no use with another
// build of the library (the tool loads it by name, which no dependency scan
// sees): they depend on exactly the runtime package's version.
TEST_F(Packages, DependOnTheRuntimePackageOfExactlyTheirVersion) {
    const std::string exact = std::string(kRuntime) + " (= " + Package(kRuntime).Field("Version") + ")";
    for (const char *name : {kDev, kDebug, kTools}) {
        SCOPED_TRACE(name);
        const std::string depends = Package(name).Field("Depends");
        std::set<std::string> items;
        std::istringstream list(depends);
        for (std::string item; std::getline(list, item, ',');) items.insert(item.substr(item.find_first_not_of(' ')));
        EXPECT_EQ(items.count(exact), 1u) << "Depends: " << depends;
    }
}

// Every library the loader must find for libORB_egl.so is a dependency,
// except the board's HAL, which comes with the driver and no Debian package.
TEST_F(Packages, RuntimeDependsOnThePackagesOfTheLibrariesItLoads) {
    const std::map<std::string, std::string> kPackageOf = {
        {"libX11.so.6", "libx11-6"},     {"libXext.so.6", "libxext6"},   {"libXfixes.so.3", "libxfixes3"},
        {"libXdamage.so.1", "libxdamage1"}, {"libdrm.so.2", "libdrm2"},   {"libc.so.6", "libc6"},
        {"libm.so.6", "libc6"},          {"libgcc_s.so.1", "libgcc-s1"}, {"libstdc++.so.6", "libstdc++6"},
    };
    const Deb &runtime = Package(kRuntime);
    std::set<std::string> depends;
    std::istringstream items(runtime.Field("Depends"));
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
        EXPECT_EQ(depends.count(package->second), 1u) << "Depends: " << runtime.Field("Depends");
    }
    for (const auto &d : depends) EXPECT_EQ(d.find("orb"), std::string::npos) << d;
}

TEST_F(Packages, RuntimeHoldsAnArmLibraryThatTheLoaderFindsByItsNameAlone) {
    const ElfFile library = Library();
    EXPECT_FALSE(library.is64);
    EXPECT_EQ(library.machine, EM_ARM);
    EXPECT_EQ(library.soname, "libORB_egl.so");
    EXPECT_FALSE(library.runpath) << "RUNPATH " << library.runpath.value_or("");
    EXPECT_FALSE(library.rpath) << "RPATH " << library.rpath.value_or("");
}

TEST_F(Packages, RuntimeHoldsALibraryExportingTheOperationsOnly) {
    EXPECT_EQ(Library().definedDynamicSymbols, kExportedOperations);
}

// The runtime package's symbols file names the library by its SONAME and
// lists exactly the symbols it exports, each with the version that brought
// it in, none later than the package's own: a package built against the
// library depends on a version that has all it uses.
TEST_F(Packages, RuntimeSymbolsFileListsExactlyTheExportedSymbols) {
    const Deb &runtime = Package(kRuntime);
    const auto symbols = Output("dpkg-deb --info " + Quoted(runtime.Path()) + " symbols");
    ASSERT_TRUE(symbols) << "the runtime package has no symbols file";
    const ElfFile library = Library();
    std::istringstream lines(*symbols);
    std::string header;
    std::getline(lines, header);
    EXPECT_EQ(header, library.soname + " " + kRuntime + " #MINVER#");
    std::set<std::string> listed;
    for (std::string line; std::getline(lines, line);) {
        SCOPED_TRACE(line);
        std::istringstream fields(line);
        std::string symbol, version, rest;
        ASSERT_TRUE(line.starts_with(" ") && fields >> symbol >> version && !(fields >> rest));
        ASSERT_TRUE(symbol.ends_with("@Base"));
        listed.insert(symbol.substr(0, symbol.size() - std::string_view("@Base").size()));
        EXPECT_EQ(Execute("dpkg --compare-versions " + Quoted(version) + " le " + ORB_EGL_EXPECTED_VERSION).status, 0);
    }
    EXPECT_EQ(listed, library.definedDynamicSymbols);
}

// Debian's package checker finds no error in any of them (its warnings are
// the README's to explain), and nothing to say of the tool's manual page.
TEST_F(Packages, PassLintianWithoutErrors) {
    std::string files;
    for (const auto &[name, deb] : debs_) files += " " + Quoted(deb.Path());
    // lintian's scratch files go beside the packages, not to /tmp, where
    // lintian would leave some behind.
    std::string scratch = std::string(std::getenv("ORB_PACKAGE_DIR")) + "/lintian-XXXXXX";
    ASSERT_TRUE(mkdtemp(scratch.data()));
    const std::string folder = std::filesystem::absolute(scratch).string();
    const Ran lintian = Execute("TMPDIR=" + Quoted(folder) + " lintian" + files + " 2>&1");
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    EXPECT_EQ(lintian.status, 0) << lintian.out;  // 127: no lintian
    std::istringstream lines(lintian.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.starts_with("E: ")) << line;
        EXPECT_EQ(line.find("manpage"), std::string::npos) << line;
        EXPECT_EQ(line.find("manual-page"), std::string::npos) << line;
    }
}

}  // namespace
