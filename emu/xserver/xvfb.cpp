#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace emux {
namespace {

// Xvfb's path, looked up before the fork: the processes forked from this
// one only make system calls.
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

std::string ScreenFileName(const std::string &dir, std::size_t screen) {
    return dir + "/Xvfb_screen" + std::to_string(screen);
}

void RemoveFolder(const std::string &dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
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

// What the reaper and Xvfb use, made before the fork.
struct Launch {
    std::vector<std::string> args;
    std::vector<char *> argv;
    int readyFd, lifelineFd;
    bool verbose;
    int maxFd;
    std::string dir;
    std::vector<std::string> files;  // the screens' files in `dir`
};

// Closes every descriptor above the standard ones but `keep`.
void CloseAllBut(std::initializer_list<int> keep, int maxFd) {
    for (int fd = 3; fd < maxFd; ++fd)
        if (std::find(keep.begin(), keep.end(), fd) == keep.end()) close(fd);
}

[[noreturn]] void RunXvfb(const Launch &l, pid_t reaper) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != reaper) _exit(127);  // the reaper ended before the signal was set
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    if (!l.verbose) dup2(null, STDERR_FILENO);
    fcntl(l.readyFd, F_SETFD, 0);
    execv(l.argv[0], l.argv.data());
    _exit(127);
}

void Interrupted(int) {}

// Reaps `pid`, asking it to end with SIGTERM and, should it not have ended
// within `seconds` (a loaded machine, a process stuck on its way out),
// ending it with SIGKILL: nobody waits for good on an emulated server.
void EndAndReap(pid_t pid, int seconds, bool wholeGroup) {
    auto signal = [&](int sig) {
        if (!wholeGroup || kill(-pid, sig) != 0) kill(pid, sig);  // a group not made yet: the process alone
    };
    signal(SIGTERM);
    int status;
    for (int tick = 0; tick < seconds * 100; ++tick) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR)) return;
        usleep(10000);
    }
    signal(SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The reaper, Xvfb's parent: once its starter closes the lifeline or ends,
// or sends it SIGTERM, it ends Xvfb, waits for it and removes the screen
// folder.
[[noreturn]] void Reap(const Launch &l) {
    setpgid(0, 0);
    CloseAllBut({l.readyFd, l.lifelineFd}, l.maxFd);
    struct sigaction interrupt {};
    interrupt.sa_handler = Interrupted;  // no SA_RESTART: the read below returns
    sigaction(SIGTERM, &interrupt, nullptr);
    signal(SIGCHLD, SIG_DFL);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    const pid_t self = getpid();
    pid_t xvfb = fork();
    if (xvfb == 0) RunXvfb(l, self);
    close(l.readyFd);
    char byte;
    if (xvfb > 0) {
        while (read(l.lifelineFd, &byte, 1) > 0) {
        }
        EndAndReap(xvfb, 5, false);
    }
    for (const auto &f : l.files) unlink(f.c_str());
    rmdir(l.dir.c_str());
    _exit(0);
}

}  // namespace

Xvfb::Xvfb(const std::vector<ScreenConfig> &screens) {
    char dir[] = "/tmp/orb-xvfb-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("Xvfb: cannot create its screen directory");
    Launch l{};
    int ready[2] = {-1, -1}, lifeline[2] = {-1, -1};
    try {
        l.args = {FindXvfb(), "-displayfd", "", "-fbdir", dir, "-nolisten", "tcp", "-noreset"};
    } catch (...) {
        RemoveFolder(dir);
        throw;
    }
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(lifeline, O_CLOEXEC) != 0) {
        for (int fd : {ready[0], ready[1], lifeline[0], lifeline[1]})
            if (fd >= 0) close(fd);
        RemoveFolder(dir);
        throw std::runtime_error("Xvfb: pipe");
    }
    l.args[2] = std::to_string(ready[1]);
    for (std::size_t i = 0; i < screens.size(); ++i) {
        const auto &s = screens[i];
        l.args.insert(l.args.end(), {"-screen", std::to_string(i),
                                     std::to_string(s.width) + "x" + std::to_string(s.height) + "x" +
                                         std::to_string(s.depth)});
        l.files.push_back(ScreenFileName(dir, i));
    }
    for (auto &a : l.args) l.argv.push_back(a.data());
    l.argv.push_back(nullptr);
    l.readyFd = ready[1];
    l.lifelineFd = lifeline[0];
    l.verbose = std::getenv("ORB_XVFB_VERBOSE") != nullptr;
    rlimit files{};
    l.maxFd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? int(files.rlim_cur) : 65536;
    l.dir = dir;

    reaper_ = fork();
    if (reaper_ == 0) Reap(l);
    close(ready[1]);
    close(lifeline[0]);
    lifeline_ = lifeline[1];

    std::string number = reaper_ > 0 ? ReadDisplayNumber(ready[0]) : "";
    close(ready[0]);
    if (number.find('\n') != std::string::npos) {
        display_ = std::atoi(number.c_str());
        for (const auto &file : l.files) {
            int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) break;
            screenFds_.push_back(fd);
        }
    }
    RemoveFolder(dir);
    if (screenFds_.size() != screens.size()) {
        Stop();
        throw std::runtime_error(number.empty() ? "Xvfb: cannot start" : "Xvfb: did not come up");
    }
}

Xvfb::~Xvfb() { Stop(); }

void Xvfb::Stop() {
    if (lifeline_ >= 0) close(lifeline_);
    lifeline_ = -1;
    if (reaper_ > 0) {
        // SIGTERM too, in case a process forked from this one holds the
        // lifeline; the reaper and Xvfb share a process group.
        EndAndReap(reaper_, 10, true);
        reaper_ = -1;
    }
    for (int fd : screenFds_) close(fd);
    screenFds_.clear();
}

std::string Xvfb::SocketPath() const { return "/tmp/.X11-unix/X" + std::to_string(display_); }

}  // namespace emux
