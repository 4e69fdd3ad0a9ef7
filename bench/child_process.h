// Programs the comparison starts (the peer, strace, valgrind, gnuplot):
// each ends with this process, however it ends, and is waited for.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launch.h"

namespace bench {

// The program's path on PATH, if it is there.
using emux::FindOnPath;

// All that a file holds, read from its start (an anonymous file a child
// wrote its output to through /proc/self/fd).
std::string ReadWhole(int fd);

class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;                            // argv[0] a path
        std::vector<std::pair<std::string, std::string>> env;     // set on top of this process's
        bool pipes = false;         // the child's standard input and output are pipes to us
        bool quiet = false;         // its standard output and error go to /dev/null
        std::vector<int> inherit;   // descriptors it keeps (they must not be close-on-exec)
    };
    // Starts it; throws std::runtime_error.  The child gets SIGKILL when
    // this process ends (PR_SET_PDEATHSIG; start children from the main
    // thread, which lives as long as the process).
    explicit ChildProcess(const Options &options);
    // Kills it if it still runs, and waits for it.
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t Pid() const { return pid_; }
    // With pipes: a line to its standard input; one line of its standard
    // output (without the newline), nullopt at its end.
    bool WriteLine(const std::string &line);
    std::optional<std::string> ReadLine();
    // Closes its standard input (the peer ends on it).
    void CloseInput();
    void Signal(int sig);
    // Waits for its end: its exit status, or 128 + the signal that ended it.
    int Wait();

private:
    pid_t pid_ = -1;
    int in_ = -1;
    std::FILE *out_ = nullptr;
    std::optional<int> status_;
};

}  // namespace bench
