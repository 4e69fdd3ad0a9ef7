// A private Xvfb: started on a free display number with its screens in
// memory-mapped files (-fbdir), stopped with its owner.  It runs in a
// process group of its own, so that Ctrl-C in a terminal reaches only the
// program that started it, under a tiny reaper process that lives as long
// as the program: when the program ends, killed included, the reaper ends
// Xvfb (SIGTERM, on which Xvfb removes its own socket) and removes the
// screen folder.  The program removes the folder itself as soon as Xvfb has
// started: the files live on, open, until both sides let go of them.
#pragma once

#include <sys/types.h>

#include <string>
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
    void Stop();

    pid_t reaper_ = -1;
    // The write end of the pipe the reaper waits on: it reads the end of the
    // pipe when this process closes it or ends, however it ends.
    int lifeline_ = -1;
    int display_ = -1;
    std::vector<int> screenFds_;
};

}  // namespace emux
