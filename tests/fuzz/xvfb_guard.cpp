#include "xvfb_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fuzzguard {
namespace {

int toGuard = -1;  // the fuzzer's end of the pipe; the guard acts when it closes

std::vector<std::string> CommandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
}

// The screen directory of a running Xvfb; empty when `pid` is not one (any
// more: ended, a zombie, or its id taken by another process).
std::string ScreenDirectory(pid_t pid) {
    const auto args = CommandLine(pid);
    if (args.empty() || std::filesystem::path(args[0]).filename() != "Xvfb") return {};
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-fbdir") return args[i + 1];
    return {};
}

bool Gone(pid_t pid, const std::string &dir) { return ScreenDirectory(pid) != dir; }

void Stop(pid_t pid, const std::string &dir) {
    if (!Gone(pid, dir)) {
        kill(pid, SIGTERM);
        for (int i = 0; i < 100 && !Gone(pid, dir); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!Gone(pid, dir)) kill(pid, SIGKILL);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// The guard: reads "pid directory" lines until the fuzzer's end closes,
// then stops each Xvfb still running.  Signals aimed at the fuzzer's process
// group (Ctrl-C) do not end it before its work is done.
[[noreturn]] void Guard(int fromFuzzer) {
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_IGN);
    prctl(PR_SET_NAME, "orb-fuzz-guard");
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(fromFuzzer, buf, sizeof buf)) != 0;)
        if (n > 0) text.append(buf, std::size_t(n));
    std::istringstream lines(text);
    pid_t pid;
    std::string dir;
    while (lines >> pid >> dir) Stop(pid, dir);
    _exit(0);  // neither the fuzzer's exit handlers nor LeakSanitizer's
}

}  // namespace

void Start() {
    int fds[2];
    // Close-on-exec, or Xvfb would hold the pipe open and the guard wait for ever.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("reply fuzzer: pipe");
        std::exit(1);
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("reply fuzzer: fork");
        std::exit(1);
    }
    if (pid == 0) {
        close(fds[1]);
        Guard(fds[0]);
    }
    close(fds[0]);
    toGuard = fds[1];
}

void WatchXvfbChildren() {
    std::string lines;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
        const auto commEnd = line.rfind(')');
        if (commEnd == std::string::npos) continue;
        std::istringstream rest(line.substr(commEnd + 1));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        const pid_t pid = std::stoi(name);
        if (parent != getpid()) continue;
        const std::string dir = ScreenDirectory(pid);
        if (!dir.empty()) lines += std::to_string(pid) + " " + dir + "\n";
    }
    if (write(toGuard, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()))
        std::perror("reply fuzzer: cannot hand Xvfb to the guard");
}

}  // namespace fuzzguard
