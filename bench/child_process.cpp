/*
 * Starts a program with fork and execve, optionally with pipes to its standard input and output,
 * and sees that it is reaped. The constructor sets up the pipes and the pid, the line calls then
 * talk over them, and Wait stores the exit status. That stored status is the shared state: once it
 * is set, Signal does nothing, Wait returns it again and the destructor has nothing left to kill.
 */
#include "child_process.h"

#include "launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace bench {

// Uses pread from offset 0, so the descriptor's own file position, which a child may share, is
// neither used nor moved.
std::string ReadWhole(int fd) {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0) return out;
        out.append(buf, std::size_t(n));
        at += n;
    }
}

namespace {

// The child's environment: ours with `env` set on top.
std::vector<std::string> Environment(const std::vector<std::pair<std::string, std::string>> &env) {
    std::vector<std::string> extra;
    for (const auto &[name, value] : env) extra.push_back(name + "=" + value);
    return emux::EnvironmentWith(extra);
}

}  // namespace

ChildProcess::ChildProcess(const Options &options) {
    // Everything the child needs is made before the fork: this process has
    // other threads (the emulated X server's), so the child only makes
    // system calls until it execs.
    std::vector<std::string> args = options.argv, env = Environment(options.env);
    std::vector<char *> argv = emux::ExecArray(args), envp = emux::ExecArray(env);
    int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
    if (options.pipes && (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0))
        throw std::runtime_error("cannot make pipes for " + args.at(0));
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot start " + args.at(0));
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl took effect, its death signal would never come; a
        // changed parent pid shows that.
        if (getppid() != parent) _exit(127);
        if (options.pipes) {
            // dup2 leaves the copy without close-on-exec, so it survives execve while the original
            // pipe ends close.
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
        }
        if (options.quiet) {
            if (!options.pipes) dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
        }
        for (int fd : options.inherit) fcntl(fd, F_SETFD, 0);
        execve(argv[0], argv.data(), envp.data());
        // _exit, so that the stdio buffers copied from the parent aren't flushed a second time.
        _exit(127);
    }
    close(devNull);
    if (options.pipes) {
        close(toChild[0]);
        // While this process held a write end, ReadLine would never see the end of the child's
        // output.
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fdopen(fromChild[0], "r");
    }
}

ChildProcess::~ChildProcess() {
    if (!status_) {
        Signal(SIGKILL);
        Wait();
    }
    CloseInput();
    if (out_) std::fclose(out_);
}

bool ChildProcess::WriteLine(const std::string &line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
        ssize_t n = write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return in_ >= 0;
}

std::optional<std::string> ChildProcess::ReadLine() {
    if (!out_) return std::nullopt;
    std::string line;
    for (int c; (c = std::fgetc(out_)) != EOF;) {
        if (c == '\n') return line;
        line += char(c);
    }
    // A last line without a newline is still returned; the next call reports the end.
    return line.empty() ? std::nullopt : std::optional<std::string>(line);
}

void ChildProcess::CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

void ChildProcess::Signal(int sig) {
    // A reaped pid may belong to another process by now.
    if (!status_ && pid_ > 0) kill(pid_, sig);
}

int ChildProcess::Wait() {
    if (status_) return *status_;
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGKILL (9) gives 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return *status_;
}

}  // namespace bench
