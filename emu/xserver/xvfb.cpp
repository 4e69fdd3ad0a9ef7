#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char **environ;

namespace emux {

Xvfb::Xvfb(const std::vector<ScreenConfig> &screens) {
    char dir[] = "/tmp/orb-xvfb-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("Xvfb: cannot create its screen directory");
    dir_ = dir;

    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("Xvfb: pipe");
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(ready[1]), "-fbdir", dir_,
                                     "-nolisten", "tcp", "-noreset"};
    for (std::size_t i = 0; i < screens.size(); ++i) {
        const auto &s = screens[i];
        args.insert(args.end(), {"-screen", std::to_string(i),
                                 std::to_string(s.width) + "x" + std::to_string(s.height) + "x" +
                                     std::to_string(s.depth)});
    }
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!std::getenv("ORB_XVFB_VERBOSE"))
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (rc != 0) {
        close(ready[0]);
        pid_ = -1;
        throw std::runtime_error("Xvfb: cannot start (is it installed?)");
    }

    // Xvfb writes its display number once it accepts connections.
    std::string number;
    pollfd p{ready[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos) {
        int n = poll(&p, 1, 30000);
        if (n < 0 && errno == EINTR) continue;
        char buf[16];
        ssize_t got = n > 0 ? read(ready[0], buf, sizeof buf) : 0;
        if (got <= 0) break;
        number.append(buf, std::size_t(got));
    }
    close(ready[0]);
    if (number.find('\n') == std::string::npos) {
        Stop();
        throw std::runtime_error("Xvfb: did not come up");
    }
    display_ = std::atoi(number.c_str());
}

Xvfb::~Xvfb() { Stop(); }

void Xvfb::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        dir_.clear();
    }
}

std::string Xvfb::SocketPath() const { return "/tmp/.X11-unix/X" + std::to_string(display_); }

std::string Xvfb::ScreenFile(int screen) const { return dir_ + "/Xvfb_screen" + std::to_string(screen); }

}  // namespace emux
