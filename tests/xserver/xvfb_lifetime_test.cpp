// Xvfb ends with the program that started it, however that program ends,
// and neither it nor the emulated server's display leaves anything in /tmp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "process_tree.h"

namespace {

namespace fs = std::filesystem;

// The identity of a file, to tell it from a later one of the same name: a
// file system may give the later one the freed inode number, but not the
// same change time.
struct FileIdentity {
    ino_t inode;
    long long seconds, nanoseconds;
    friend bool operator==(const FileIdentity &, const FileIdentity &) = default;
};
std::optional<FileIdentity> Identity(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_ino, static_cast<long long>(st.st_ctim.tv_sec), static_cast<long long>(st.st_ctim.tv_nsec)};
}

// Whether the file goes within ten seconds.
bool Goes(const std::string &path) {
    for (int attempt = 0; attempt < 1000 && Identity(path); ++attempt) usleep(10000);
    return !Identity(path);
}

// The holder is killed once its server runs, and while Xvfb is starting.
TEST(XvfbLifetime, AKilledProcessLeavesNoXvfbAndNothingInTmp) {
    OrphansComeHere orphans;
    for (bool started : {true, false}) {
        SCOPED_TRACE(started ? "killed once the server runs" : "killed while Xvfb starts");
        Child holder;
        Spawn(holder, {ORB_XSERVER_HOLDER}, {}, false, ORB_TEST_EMULATOR);
        ASSERT_GT(holder.pid, 0);
        std::string said = started ? ReadUntilLine(holder.out, "xvfb :") : "";
        pid_t xvfb = DescendantNamed(holder.pid, "Xvfb");
        ASSERT_GT(xvfb, 0);
        const pid_t xvfbParent = Stat(xvfb) ? Stat(xvfb)->parent : -1;
        const std::string folder = ScreenFolderOf(xvfb);
        ASSERT_FALSE(folder.empty());
        // Another Xvfb may take the display number once this one has ended.
        std::size_t at = said.rfind("xvfb :");
        const std::string socket =
            at == std::string::npos ? "" : "/tmp/.X11-unix/X" + std::to_string(std::atoi(said.c_str() + at + 6));
        const auto socketIdentity = Identity(socket);
        // The emulated server's own display, which it takes as X servers do.
        at = said.find("display :");
        const std::string display = at == std::string::npos ? "" : std::to_string(std::atoi(said.c_str() + at + 9));
        const std::vector<std::string> displayFiles = {"/tmp/.X" + display + "-lock", "/tmp/.X11-unix/X" + display};
        if (started) {
            EXPECT_FALSE(fs::exists(folder)) << "the screen folder goes once Xvfb has started";
            EXPECT_TRUE(socketIdentity) << said;
            for (const auto &file : displayFiles) EXPECT_TRUE(Identity(file)) << file;
        }

        const pid_t holderPid = holder.pid;
        kill(holder.pid, SIGKILL);
        holder.Wait();
        bool ended = Ends(xvfb);
        if (!ended) {
            kill(xvfb, SIGKILL);
            Ends(xvfb);
        }
        if (xvfbParent > 0 && xvfbParent != holderPid) Ends(xvfbParent);  // the holder's helper
        EXPECT_TRUE(ended) << "Xvfb ends with the process that started it";
        EXPECT_FALSE(fs::exists(folder));
        if (started) {
            EXPECT_NE(Identity(socket), socketIdentity) << "Xvfb removed its socket";
            ASSERT_FALSE(display.empty()) << said;
            for (const auto &file : displayFiles) EXPECT_TRUE(Goes(file)) << file;
        }
    }
}

// The window and compositing managers it started on its server end with it
// too, whatever they started themselves.
TEST(XvfbLifetime, AKilledProcessLeavesNoManagerOfItsServerBehind) {
    OrphansComeHere orphans;
    Child holder;
    Spawn(holder, {ORB_XSERVER_HOLDER, "neighbours"}, {}, false, ORB_TEST_EMULATOR);
    ASSERT_GT(holder.pid, 0);
    const std::string said = ReadUntilLine(holder.out, "xvfb :");
    ASSERT_NE(said.find("managed"), std::string::npos) << said;
    std::vector<std::pair<std::string, pid_t>> programs;
    std::vector<pid_t> reapers;
    for (const char *name : {"Xvfb", "openbox", "xcompmgr"}) {
        const pid_t pid = DescendantNamed(holder.pid, name);
        EXPECT_GT(pid, 0) << name;
        if (pid <= 0) continue;
        programs.emplace_back(name, pid);
        if (auto stat = Stat(pid); stat && stat->parent != holder.pid) reapers.push_back(stat->parent);
    }

    kill(holder.pid, SIGKILL);
    holder.Wait();
    for (const auto &[name, pid] : programs) {
        const bool ended = Ends(pid);
        if (!ended) {
            kill(pid, SIGKILL);
            Ends(pid);
        }
        EXPECT_TRUE(ended) << name << " ends with the process that started it";
    }
    for (pid_t reaper : reapers) Ends(reaper);
}

}  // namespace
