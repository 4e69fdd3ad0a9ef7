#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace emux {
namespace {

// Xvfb's path, looked up before the fork: the child only calls what is safe
// between fork and exec.
std::string FindXvfb() {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/Xvfb";
        if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    throw std::runtime_error("Xvfb: cannot start (is it installed?)");
}

// Xvfb writes its display number once it accepts connections.
std::string ReadDisplayNumber(int fd) {
    std::string number;
    pollfd p{fd, POLLIN, 0};
    while (number.find('\n') == std::string::npos) {
        int n = poll(&p, 1, 30000);
        if (n < 0 && errno == EINTR) continue;
        char buf[16];
        ssize_t got = n > 0 ? read(fd, buf, sizeof buf) : 0;
        if (got <= 0) break;
        number.append(buf, std::size_t(got));
    }
    return number;
}

void RemoveFolder(const std::string &dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace

Xvfb::Xvfb(const std::vector<ScreenConfig> &screens) {
    char dir[] = "/tmp/orb-xvfb-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("Xvfb: cannot create its screen directory");
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        RemoveFolder(dir);
        throw std::runtime_error("Xvfb: pipe");
    }
    std::vector<std::string> args;
    try {
        args = {FindXvfb(), "-displayfd", std::to_string(ready[1]), "-fbdir", dir, "-nolisten", "tcp", "-noreset"};
    } catch (...) {
        close(ready[0]);
        close(ready[1]);
        RemoveFolder(dir);
        throw;
    }
    for (std::size_t i = 0; i < screens.size(); ++i) {
        const auto &s = screens[i];
        args.insert(args.end(), {"-screen", std::to_string(i),
                                 std::to_string(s.width) + "x" + std::to_string(s.height) + "x" +
                                     std::to_string(s.depth)});
    }
    keeper_ = std::thread([this, args, fd = ready[1]] { Keep(args, fd); });
    {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return started_; });
    }
    std::string number = pid_ > 0 ? ReadDisplayNumber(ready[0]) : "";
    close(ready[0]);
    if (number.find('\n') != std::string::npos) {
        display_ = std::atoi(number.c_str());
        for (std::size_t i = 0; i < screens.size(); ++i) {
            std::string file = std::string(dir) + "/Xvfb_screen" + std::to_string(i);
            int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) break;
            screenFds_.push_back(fd);
        }
    }
    RemoveFolder(dir);
    if (screenFds_.size() != screens.size()) {
        Stop();
        throw std::runtime_error(pid_ < 0 && number.empty() ? "Xvfb: cannot start" : "Xvfb: did not come up");
    }
}

// Runs on the keeper thread: starts Xvfb, then waits to be stopped.
void Xvfb::Keep(std::vector<std::string> args, int readyFd) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const bool verbose = std::getenv("ORB_XVFB_VERBOSE") != nullptr;
    const pid_t parent = getpid();
    sigset_t none;
    sigemptyset(&none);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);  // the parent ended before the signal was set
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        if (!verbose) dup2(null, STDERR_FILENO);
        fcntl(readyFd, F_SETFD, 0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(readyFd);
    std::unique_lock lock(mu_);
    pid_ = pid;
    started_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopping_; });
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
    for (int fd : screenFds_) close(fd);
    screenFds_.clear();
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (keeper_.joinable()) keeper_.join();
}

std::string Xvfb::SocketPath() const { return "/tmp/.X11-unix/X" + std::to_string(display_); }

}  // namespace emux
