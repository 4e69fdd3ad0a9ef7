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

extern char **environ;

namespace {

namespace fs = std::filesystem;

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output
};

// Runs `args` with its output on a pipe, in a process group of its own when
// `ownGroup` (as a shell runs a foreground job).
Child Spawn(std::vector<std::string> args, const std::vector<std::string> &extraEnv, bool ownGroup) {
    if (std::string(ORB_TEST_EMULATOR).size()) args.insert(args.begin(), ORB_TEST_EMULATOR);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env(extraEnv);
    for (char **e = environ; *e; ++e) env.push_back(*e);
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ownGroup) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    Child c;
    if (posix_spawn(&c.pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(pipeFds[1]);
    c.out = pipeFds[0];
    return c;
}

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

// The Xvfb `parent` started, once it has started one (-1 if it has not).
pid_t XvfbOf(pid_t parent) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        for (const auto &entry : fs::directory_iterator("/proc")) {
            pid_t pid = std::atoi(entry.path().filename().c_str());
            auto stat = pid > 0 ? Stat(pid) : std::nullopt;
            if (stat && stat->parent == parent && stat->comm == "Xvfb") return pid;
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

// The identity of a file, to tell it from a later one of the same name.
std::optional<ino_t> Inode(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
}

TEST(XvfbLifetime, AKilledProcessLeavesNoXvfbAndNothingInTmp) {
    // Orphans come to this process where the kernel lets them (not under
    // qemu-arm), so that it reaps Xvfb.
    const bool reaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    Child holder = Spawn({ORB_XSERVER_HOLDER}, {}, false);
    ASSERT_GT(holder.pid, 0);
    std::string said = ReadUntilLine(holder.out, "xvfb :");
    std::size_t at = said.rfind("xvfb :");
    ASSERT_NE(at, std::string::npos) << said;
    const std::string display = std::to_string(std::atoi(said.c_str() + at + 6));
    pid_t xvfb = XvfbOf(holder.pid);
    ASSERT_GT(xvfb, 0);
    auto args = CommandLine(xvfb);
    auto fbdir = std::find(args.begin(), args.end(), "-fbdir");
    ASSERT_TRUE(fbdir != args.end() && fbdir + 1 != args.end());
    EXPECT_FALSE(fs::exists(*(fbdir + 1))) << "the screen folder goes once Xvfb has started";
    // Other Xvfbs may take the display number once this one has ended.
    const std::string socket = "/tmp/.X11-unix/X" + display;
    const auto socketInode = Inode(socket);
    EXPECT_TRUE(socketInode);

    kill(holder.pid, SIGKILL);
    int status;
    waitpid(holder.pid, &status, 0);
    close(holder.out);
    bool ended = Ends(xvfb);
    if (!ended) {
        kill(xvfb, SIGKILL);
        Ends(xvfb);
    }
    EXPECT_TRUE(ended) << "Xvfb ends with the process that started it";
    EXPECT_NE(Inode(socket), socketInode) << "Xvfb removed its socket";
    if (reaper) prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(XvfbLifetime, CtrlCEndsTheDemoCleanlyAndItsXvfbWithIt) {
#ifndef ORB_DEMO
    GTEST_SKIP() << "the demo is not built here";
#else
    char out[] = "/tmp/orb-demo-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(out));
    const char *libraryPath = std::getenv("LD_LIBRARY_PATH");
    std::string env = std::string("LD_LIBRARY_PATH=") + ORB_DEMO_EGL_DIR + (libraryPath ? ":" : "") +
                      (libraryPath ? libraryPath : "");
    Child demo = Spawn({ORB_DEMO, "--path", "legacy", "--frames", "200000", "--out", out}, {env}, true);
    ASSERT_GT(demo.pid, 0);
    pid_t xvfb = XvfbOf(demo.pid);
    EXPECT_GT(xvfb, 0);
    kill(-demo.pid, SIGINT);  // what the terminal sends its foreground job on Ctrl-C
    std::string said = ReadUntilLine(demo.out, "\x01");  // all of it
    close(demo.out);
    int status = 0;
    ASSERT_EQ(waitpid(demo.pid, &status, 0), demo.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_NE(said.find("stopped"), std::string::npos) << said;
    if (xvfb > 0) {
        EXPECT_FALSE(Running(xvfb)) << "the demo's Xvfb is gone";
    }
    fs::remove_all(out);
#endif
}

}  // namespace
