// A private Xvfb: started on a free display number with its screens in
// memory-mapped files (-fbdir), stopped with its owner.  It runs under a
// reaper (reaper.h): when the program that started it ends, killed
// included, Xvfb is ended (SIGTERM, on which it removes its own socket) and
// the screen folder removed.  The program removes the folder itself as
// soon as Xvfb has started: the files live on, open, until both sides let
// go of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "emu_xserver.h"
#include "reaper.h"

namespace emux {

class Xvfb {
public:
    // Throws std::runtime_error when Xvfb cannot be started.  `shm`: with
    // its MIT-SHM extension.
    Xvfb(const std::vector<ScreenConfig> &screens, bool shm);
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

    std::optional<ReapedProgram> xvfb_;
    int display_ = -1;
    std::vector<int> screenFds_;
};

}  // namespace emux
