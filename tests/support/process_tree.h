// What a test reads of the processes a program it started has started in
// turn, from /proc: their command names, parents, command lines and
// whether they still run, so that it can tell that every one of them has
// ended with the program.
#pragma once

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// A process's command name, state and parent, from /proc/PID/stat.
struct ProcessStat {
    std::string comm;
    char state = 0;
    pid_t parent = 0;
};

inline std::optional<ProcessStat> Stat(pid_t pid) {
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

// Running: neither gone nor ended and waiting to be reaped by someone else.
inline bool Running(pid_t pid) {
    auto stat = Stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

inline std::vector<std::string> CommandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    return args;
}

// Every process below `root` now: its children, theirs, and so on.
inline std::vector<pid_t> Descendants(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        if (auto stat = pid > 0 ? Stat(pid) : std::nullopt) children.emplace(stat->parent, pid);
    }
    std::vector<pid_t> below;
    std::vector<pid_t> next = {root};
    while (!next.empty()) {
        const pid_t parent = next.back();
        next.pop_back();
        for (auto [child, end] = children.equal_range(parent); child != end; ++child) {
            below.push_back(child->second);
            next.push_back(child->second);
        }
    }
    return below;
}

// The first process below `root` whose command name is `comm`, once there
// is one (-1 if none comes within ten seconds).
inline pid_t DescendantNamed(pid_t root, const std::string &comm) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        for (pid_t pid : Descendants(root))
            if (auto stat = Stat(pid); stat && stat->comm == comm) return pid;
        usleep(10000);
    }
    return -1;
}

// The screen folder (-fbdir) of an Xvfb, or empty.
inline std::string ScreenFolderOf(pid_t xvfb) {
    const auto args = CommandLine(xvfb);
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-fbdir") return args[i + 1];
    return "";
}

// Waits for a process to end, reaping it when it is this one's; false if
// it does not end within ten seconds.
inline bool Ends(pid_t pid) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && !Running(pid))) return true;
        usleep(10000);
    }
    return false;
}

// Orphans come to this process while it lives, where the kernel lets them
// (not under qemu-arm), so that it reaps them and sees any left running.
struct OrphansComeHere {
    const bool on = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    ~OrphansComeHere() {
        if (on) prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    // The orphans that still run once those that ended are reaped.
    std::vector<pid_t> StillRunning() const {
        while (on && waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return on ? Descendants(getpid()) : std::vector<pid_t>{};
    }
};

// The output up to the end of a line that starts with `prefix`, or to the
// end of the output.
inline std::string ReadUntilLine(int fd, const std::string &prefix) {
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
