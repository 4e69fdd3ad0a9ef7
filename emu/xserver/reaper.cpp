#include "reaper.h"

#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace emux {
namespace {

// How long an asked program has to end before it is killed, and how long
// the starter gives the reaper.
constexpr int kProgramSeconds = 5, kReaperSeconds = 10;
// How often the reaper looks whether the program has ended by itself.
constexpr int kCheckMilliseconds = 100;

// What the reaper and the program use, made before the fork.
struct Prepared {
    std::vector<std::string> args, environment, leftovers;
    std::vector<char *> argv, envp, removed;
    int inherit, lifeline;
    bool showErrors;
    int maxFd;
};

// Closes every descriptor above the standard ones but `keep`.
void CloseAllBut(std::initializer_list<int> keep, int maxFd) {
    for (int fd = 3; fd < maxFd; ++fd)
        if (std::find(keep.begin(), keep.end(), fd) == keep.end()) close(fd);
}

[[noreturn]] void RunProgram(const Prepared &p, pid_t reaper) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != reaper) _exit(127);  // the reaper ended before the signal was set
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    if (!p.showErrors) dup2(null, STDERR_FILENO);
    if (p.inherit >= 0) fcntl(p.inherit, F_SETFD, 0);
    execve(p.argv[0], p.argv.data(), p.envp.data());
    _exit(127);
}

volatile sig_atomic_t terminated = 0;
void Terminated(int) { terminated = 1; }

// Sends `sig` to the process group `pid` leads, or to the process alone
// while it has not made its group yet.
void Signal(pid_t pid, int sig) {
    if (kill(-pid, sig) != 0) kill(pid, sig);
}

// Ends the process and its group, asking with SIGTERM and, should it not
// have ended within `seconds` (a loaded machine, a process stuck on its way
// out), with SIGKILL; reaps it, then ends whatever it left running in its
// group.
void EndAndReap(pid_t pid, int seconds) {
    Signal(pid, SIGTERM);
    int status;
    for (int tick = 0; tick < seconds * 100; ++tick) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR)) break;
        usleep(10000);
    }
    if (waitpid(pid, &status, WNOHANG) == 0) {
        Signal(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    kill(-pid, SIGKILL);
}

// Waits until the starter lets go (closes the lifeline or ends), SIGTERM
// arrives, or the program ends by itself (true: it is reaped already).
bool WaitForTheEnd(int lifeline, pid_t program) {
    pollfd p{lifeline, POLLIN, 0};
    while (!terminated) {
        int status;
        if (waitpid(program, &status, WNOHANG) == program) return true;
        char byte;
        if (poll(&p, 1, kCheckMilliseconds) > 0 && read(lifeline, &byte, 1) <= 0) return false;
    }
    return false;
}

// The reaper, the program's parent.
[[noreturn]] void Reap(const Prepared &p) {
    setpgid(0, 0);
    CloseAllBut({p.inherit, p.lifeline}, p.maxFd);
    struct sigaction term {};
    term.sa_handler = Terminated;  // no SA_RESTART: the wait below returns at once
    sigaction(SIGTERM, &term, nullptr);
    signal(SIGCHLD, SIG_DFL);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    const pid_t self = getpid();
    pid_t program = fork();
    if (program == 0) RunProgram(p, self);
    if (program > 0) setpgid(program, program);  // whichever of the two comes first
    if (p.inherit >= 0) close(p.inherit);
    if (program > 0) {
        if (WaitForTheEnd(p.lifeline, program))
            kill(-program, SIGKILL);  // what it left running
        else
            EndAndReap(program, kProgramSeconds);
    }
    for (char *path : p.removed)
        if (path && unlink(path) != 0) rmdir(path);
    _exit(0);
}

}  // namespace

ReapedProgram::ReapedProgram(const ProgramLaunch &launch) {
    if (launch.args.empty()) throw std::runtime_error("no program to start");
    Prepared p{};
    p.args = launch.args;
    const auto path = FindOnPath(launch.args[0]);
    if (!path) throw std::runtime_error(launch.args[0] + ": cannot start (is it installed?)");
    p.args[0] = *path;
    p.environment = EnvironmentWith(launch.environment);
    p.leftovers = launch.leftovers;
    p.argv = ExecArray(p.args);
    p.envp = ExecArray(p.environment);
    p.removed = ExecArray(p.leftovers);
    p.inherit = launch.inherit;
    p.showErrors = launch.showErrors;
    rlimit files{};
    p.maxFd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? int(files.rlim_cur) : 65536;
    int lifeline[2];
    if (pipe2(lifeline, O_CLOEXEC) != 0) throw std::runtime_error(launch.args[0] + ": pipe");
    p.lifeline = lifeline[0];
    reaper_ = fork();
    if (reaper_ == 0) Reap(p);
    close(lifeline[0]);
    lifeline_ = lifeline[1];
    if (reaper_ < 0) {
        Stop();
        throw std::runtime_error(launch.args[0] + ": cannot start (fork)");
    }
}

ReapedProgram::ReapedProgram(ReapedProgram &&other) noexcept
    : reaper_(std::exchange(other.reaper_, -1)), lifeline_(std::exchange(other.lifeline_, -1)) {}

ReapedProgram::~ReapedProgram() { Stop(); }

void ReapedProgram::Stop() {
    if (lifeline_ >= 0) close(lifeline_);
    lifeline_ = -1;
    if (reaper_ > 0) {
        // SIGTERM too, in case a process forked from this one holds the
        // lifeline.
        EndAndReap(reaper_, kReaperSeconds);
        reaper_ = -1;
    }
}

bool ReapedProgram::Running() {
    if (reaper_ <= 0) return false;
    int status;
    pid_t ended = waitpid(reaper_, &status, WNOHANG);
    if (ended == 0 || (ended < 0 && errno == EINTR)) return true;
    reaper_ = -1;  // reaped now, or by someone else before
    Stop();
    return false;
}

}  // namespace emux
