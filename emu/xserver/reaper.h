// Programs that end with the process that starts them, however it ends
// (killed included): Xvfb, and the window and compositing managers that
// share the emulated X server with the backend.  Each runs in a process
// group of its own, so that Ctrl-C in a terminal reaches only its starter,
// under a tiny reaper process, its parent, that waits on a pipe the starter
// holds.  Once the pipe closes (the starter stopped the program or ended),
// the reaper gets SIGTERM, or the program ends by itself, the reaper ends
// the program's process group (SIGTERM, then SIGKILL should it not have
// ended within seconds), reaps the program, removes what it was told the
// program leaves behind, and ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace emux {

struct ProgramLaunch {
    std::vector<std::string> args;         // args[0]: a path, or a name looked up in PATH
    std::vector<std::string> environment;  // "NAME=value", over this process's own
    // Files, then folders (empty by then), removed once the program has
    // ended.
    std::vector<std::string> leftovers;
    int inherit = -1;         // a descriptor the program gets open (Xvfb's -displayfd)
    bool showErrors = false;  // its standard error is this process's, else /dev/null
};

class ReapedProgram {
public:
    // Starts the program; throws std::runtime_error when it is not found
    // or cannot be started.
    explicit ReapedProgram(const ProgramLaunch &launch);
    ReapedProgram(ReapedProgram &&other) noexcept;
    ReapedProgram &operator=(ReapedProgram &&) = delete;
    ReapedProgram(const ReapedProgram &) = delete;
    ~ReapedProgram();

    // Ends the program and its reaper and waits for both.
    void Stop();
    // False once the program has ended, by itself or by Stop().
    bool Running();

private:
    pid_t reaper_ = -1;
    // The write end of the pipe the reaper waits on: it reads the end of
    // the pipe when this process closes it or ends, however it ends.
    int lifeline_ = -1;
};

}  // namespace emux
