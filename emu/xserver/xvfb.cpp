/*
 * Starts an Xvfb process, learns which display it took and opens its screen files. The constructor
 * passes the child one end of a pipe, waits at the other for the number, and only then opens the
 * files, which must happen before their folder is deleted. Stop undoes this, both for the
 * destructor and for a start that failed halfway.
 */
#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace emux {
namespace {

std::string ScreenFileName(const std::string &dir, std::size_t screen) {
    return dir + "/Xvfb_screen" + std::to_string(screen);
}

// Errors are swallowed because this also runs while a failure is being reported, which a second
// exception would replace.
void RemoveFolder(const std::string &dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// Xvfb writes its display number once it accepts connections.
std::string ReadDisplayNumber(int fd) {
    std::string number;
    pollfd p{fd, POLLIN, 0};
    while (number.find('\n') == std::string::npos) {
        // The number may come in pieces, such as "1" and then "2\n", so only the newline completes
        // it. Thirty seconds of silence, a closed pipe or a read error ends the loop, and the
        // caller sees the newline missing.
        int n = poll(&p, 1, 30000);
        if (n < 0 && errno == EINTR) continue;
        char buf[16];
        ssize_t got = n > 0 ? read(fd, buf, sizeof buf) : 0;
        if (got <= 0) break;
        number.append(buf, std::size_t(got));
    }
    return number;
}

}  // namespace

Xvfb::Xvfb(const std::vector<ScreenConfig> &screens, bool shm) {
    char dir[] = "/tmp/orb-xvfb-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("Xvfb: cannot create its screen directory");
    int ready[2] = {-1, -1};
    if (pipe2(ready, O_CLOEXEC) != 0) {
        RemoveFolder(dir);
        throw std::runtime_error("Xvfb: pipe");
    }
    ProgramLaunch launch;
    launch.args = {"Xvfb", "-displayfd", std::to_string(ready[1]), "-fbdir", dir, "-nolisten", "tcp", "-noreset"};
    for (std::size_t i = 0; i < screens.size(); ++i) {
        const auto &s = screens[i];
        launch.args.insert(launch.args.end(), {"-screen", std::to_string(i),
                                               std::to_string(s.width) + "x" + std::to_string(s.height) + "x" +
                                                   std::to_string(s.depth)});
        launch.leftovers.push_back(ScreenFileName(dir, i));
    }
    if (!shm) launch.args.insert(launch.args.end(), {"-extension", "MIT-SHM"});
    launch.leftovers.push_back(dir);
    launch.inherit = ready[1];
    launch.showErrors = std::getenv("ORB_XVFB_VERBOSE") != nullptr;
    try {
        xvfb_.emplace(launch);
    } catch (...) {
        close(ready[0]);
        close(ready[1]);
        RemoveFolder(dir);
        throw;
    }
    // Were this copy of the write end left open, the pipe would not close with Xvfb's death, and a
    // failed start would take the full timeout to show.
    close(ready[1]);

    std::string number = ReadDisplayNumber(ready[0]);
    close(ready[0]);
    if (number.find('\n') != std::string::npos) {
        display_ = std::atoi(number.c_str());
        for (std::size_t i = 0; i < screens.size(); ++i) {
            int fd = open(ScreenFileName(dir, i).c_str(), O_RDWR | O_CLOEXEC);
            // Stopping early leaves fewer descriptors than screens, which the check below turns
            // into an exception.
            if (fd < 0) break;
            screenFds_.push_back(fd);
        }
    }
    RemoveFolder(dir);
    if (screenFds_.size() != screens.size()) {
        // The destructor does not run for a constructor that throws, so the descriptors opened so
        // far have to be closed here.
        Stop();
        throw std::runtime_error(number.empty() ? "Xvfb: cannot start" : "Xvfb: did not come up");
    }
}

Xvfb::~Xvfb() { Stop(); }

void Xvfb::Stop() {
    xvfb_.reset();
    for (int fd : screenFds_) close(fd);
    screenFds_.clear();
}

std::string Xvfb::SocketPath() const { return "/tmp/.X11-unix/X" + std::to_string(display_); }

}  // namespace emux
