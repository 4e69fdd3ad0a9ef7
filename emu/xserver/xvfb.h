// A private Xvfb: started on a free display number with its screens in
// memory-mapped files (-fbdir), stopped with its owner.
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
    // The file that holds screen `screen`'s pixels (an XWD image).
    std::string ScreenFile(int screen) const;

private:
    void Stop();

    pid_t pid_ = -1;
    int display_ = -1;
    std::string dir_;
};

}  // namespace emux
