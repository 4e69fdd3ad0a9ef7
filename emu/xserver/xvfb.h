// A private Xvfb: started on a free display number with its screens in
// memory-mapped files (-fbdir), stopped with its owner.  It runs in a
// process group of its own, so that Ctrl-C in a terminal reaches only the
// program that started it, and it is told to end (SIGTERM, on which it
// removes its own socket and lock file) when that program ends, killed
// included.  Its screen folder is gone as soon as it has started: the files
// live on, open, until both sides let go of them.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emu_xserver.h"

namespace emux {

class Xvfb {
public:
    // Throws std::runtime_error when Xvfb cannot be started.
    explicit Xvfb(const std::vector<ScreenConfig> &screens);
    ~Xvfb();
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;

    int Display() const { return display_; }
    // The Unix socket Xvfb listens on.
    std::string SocketPath() const;
    // An open descriptor of the file that holds screen `screen`'s pixels
    // (an XWD image), owned by this object.
    int ScreenFd(int screen) const { return screenFds_.at(std::size_t(screen)); }

private:
    void Keep(std::vector<std::string> args, int readyFd);
    void Stop();

    // The thread that starts Xvfb lives until it is stopped: the kernel
    // sends Xvfb its parent-death signal when that thread ends.
    std::thread keeper_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool started_ = false, stopping_ = false;
    pid_t pid_ = -1;
    int display_ = -1;
    std::vector<int> screenFds_;
};

}  // namespace emux
