// Xvfb ends with the program that started it, however that program ends,
// and leaves nothing in /tmp; Ctrl-C in a terminal reaches the program, not
// Xvfb, so the demo ends as it promises.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;


// The output up to the end of a line that starts with `prefix`, or to the
// end of the output.
std::string ReadUntilLine(int fd, const std::string &prefix) {
    std::string text;
    char ch;
    std::size_t lineStart = 0;
    while (read(fd, &ch, 1) == 1) {
        text += ch;
        if (ch != '\n') continue;
        if (text.compare(lineStart, prefix.size(), prefix) == 0) break;
        lineStart = text.size();
    }
    return text;
}

// A process's command name, state and parent, from /proc/PID/stat.
struct ProcessStat {
    std::string comm;
    char state = 0;
    pid_t parent = 0;
};
std::optional<ProcessStat> Stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) return std::nullopt;
    ProcessStat s;
    s.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    if (!(rest >> s.state >> s.parent)) return std::nullopt;
    return s;
}

// The program named `comm` that `starter` started (its child or grandchild,
// under a reaper), once it has started one (-1 if it has not).
pid_t ProgramOf(pid_t starter, const std::string &comm) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        for (const auto &entry : fs::directory_iterator("/proc")) {
            pid_t pid = std::atoi(entry.path().filename().c_str());
            auto stat = pid > 0 ? Stat(pid) : std::nullopt;
            if (!stat || stat->comm != comm) continue;
            auto parent = Stat(stat->parent);
            if (stat->parent == starter || (parent && parent->parent == starter)) return pid;
        }
        usleep(10000);
    }
    return -1;
}

std::vector<std::string> CommandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    return args;
}

// Running: neither gone nor ended and waiting to be reaped by someone else.
bool Running(pid_t pid) {
    auto stat = Stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

// Waits for a process to end, reaping it when it is this one's; false if
// it does not end.
bool Ends(pid_t pid) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && !Running(pid))) return true;
        usleep(10000);
    }
    return false;
}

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

// Orphans come to this process while it lives, where the kernel lets them
// (not under qemu-arm), so that it reaps them.
struct OrphansComeHere {
    const bool on = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    ~OrphansComeHere() {
        if (on) prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
};

// The holder is killed once its server runs, and while Xvfb is starting.
TEST(XvfbLifetime, AKilledProcessLeavesNoXvfbAndNothingInTmp) {
    OrphansComeHere orphans;
    for (bool started : {true, false}) {
        SCOPED_TRACE(started ? "killed once the server runs" : "killed while Xvfb starts");
        Child holder;
        Spawn(holder, {ORB_XSERVER_HOLDER}, {}, false, ORB_TEST_EMULATOR);
        ASSERT_GT(holder.pid, 0);
        std::string said = started ? ReadUntilLine(holder.out, "xvfb :") : "";
        pid_t xvfb = ProgramOf(holder.pid, "Xvfb");
        ASSERT_GT(xvfb, 0);
        const pid_t xvfbParent = Stat(xvfb) ? Stat(xvfb)->parent : -1;
        auto args = CommandLine(xvfb);
        auto fbdir = std::find(args.begin(), args.end(), "-fbdir");
        ASSERT_TRUE(fbdir != args.end() && fbdir + 1 != args.end());
        const std::string folder = *(fbdir + 1);
        // Another Xvfb may take the display number once this one has ended.
        std::size_t at = said.rfind("xvfb :");
        const std::string socket =
            at == std::string::npos ? "" : "/tmp/.X11-unix/X" + std::to_string(std::atoi(said.c_str() + at + 6));
        const auto socketIdentity = Identity(socket);
        if (started) {
            EXPECT_FALSE(fs::exists(folder)) << "the screen folder goes once Xvfb has started";
            EXPECT_TRUE(socketIdentity) << said;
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
        const pid_t pid = ProgramOf(holder.pid, name);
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

// Only where the demo is built (a cross build without the target's libpng
// has none).
#ifdef ORB_DEMO
TEST(XvfbLifetime, CtrlCEndsTheDemoCleanlyAndItsXvfbWithIt) {
    char out[] = "/tmp/orb-demo-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(out));
    const char *libraryPath = std::getenv("LD_LIBRARY_PATH");
    std::string env = std::string("LD_LIBRARY_PATH=") + ORB_DEMO_EGL_DIR + (libraryPath ? ":" : "") +
                      (libraryPath ? libraryPath : "");
    Child demo;
    Spawn(demo, {ORB_DEMO, "--path", "legacy", "--frames", "200000", "--out", out}, {env}, true, ORB_TEST_EMULATOR);
    ASSERT_GT(demo.pid, 0);
    pid_t xvfb = ProgramOf(demo.pid, "Xvfb");
    EXPECT_GT(xvfb, 0);
    kill(-demo.pid, SIGINT);  // what the terminal sends its foreground job on Ctrl-C
    std::string said = ReadUntilLine(demo.out, "\x01");  // all of it
    int status = demo.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_NE(said.find("stopped"), std::string::npos) << said;
    if (xvfb > 0) {
        EXPECT_FALSE(Running(xvfb)) << "the demo's Xvfb is gone";
    }
    fs::remove_all(out);
}
#endif

}  // namespace
