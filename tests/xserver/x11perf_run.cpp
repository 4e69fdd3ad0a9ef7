#include "x11perf_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <regex>
#include <sstream>

#include "interruption.h"
#include "launch.h"

namespace x11perf {
namespace {

struct Finished {
    int status = 0;
    std::string out, err;
    bool silent = false, interrupted = false;
};

// Starts `args` in a process group of its own (Ctrl-C in a terminal reaches
// only us, who end it), killed should this process die; its standard output
// and error on `out` and `err`.
pid_t Start(std::vector<std::string> args, std::vector<std::string> env, int out[2], int err[2]) {
    // Made before the fork: the emulated server's threads run beside it.
    std::vector<char *> argv = emux::ExecArray(args), envp = emux::ExecArray(env);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        setpgid(0, 0);
        sigset_t none;  // ours are blocked for the thread that notes them
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);  // either side may come first
    return pid;
}

// Reads both pipes until both close, the run falls silent for too long, or
// Ctrl-C is noted; then reaps it, killed first unless it closed them.
Finished Collect(pid_t pid, int out, int err, std::chrono::seconds silence) {
    Finished f;
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string *into[2] = {&f.out, &f.err};
    auto lastHeard = std::chrono::steady_clock::now();
    int open = 2;
    while (open > 0) {
        if (cli::Interrupted()) {
            f.interrupted = true;
            break;
        }
        if (std::chrono::steady_clock::now() - lastHeard > silence) {
            f.silent = true;
            break;
        }
        // Bounded, so that a signal noted just before the call is seen.
        if (poll(fds, 2, 200) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                into[i]->append(buffer, std::size_t(n));
                lastHeard = std::chrono::steady_clock::now();
                continue;
            }
            fds[i].fd = -1;  // closed: poll passes over it from now on
            --open;
        }
    }
    if (open > 0) kill(-pid, SIGKILL);
    while (waitpid(pid, &f.status, 0) < 0 && errno == EINTR) {
    }
    return f;
}

std::string Trimmed(const std::string &line) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
}

// The lines of `text` that are not blank, trimmed.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!Trimmed(line).empty()) lines.push_back(Trimmed(line));
    return lines;
}

// Xlib's report of an X error, in one line: the error and the request.
std::string XError(const std::vector<std::string> &lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with("X Error of failed request:")) continue;
        std::string what = Trimmed(lines[i].substr(26));
        if (i + 1 < lines.size() && lines[i + 1].starts_with("Major opcode of failed request:"))
            what += "; " + lines[i + 1];
        return what;
    }
    return "";
}

std::string Problem(const Finished &f, bool hasResults, std::chrono::seconds silence) {
    if (f.interrupted) return "stopped by Ctrl-C";
    const std::vector<std::string> errors = Lines(f.err);
    const std::string said = errors.empty() ? "" : ": " + errors.front();
    if (f.silent) return "hangs: said nothing for " + std::to_string(silence.count()) + " s (killed)";
    if (WIFSIGNALED(f.status)) return "killed by signal " + std::to_string(WTERMSIG(f.status)) + said;
    if (const std::string x = XError(errors); !x.empty()) return x;
    const int status = WIFEXITED(f.status) ? WEXITSTATUS(f.status) : -1;
    if (status == 127) return "could not be started";
    if (status != 0) return "exit status " + std::to_string(status) + said;
    if (!hasResults) {  // x11perf says why on its standard output ("Could not load font ...")
        const std::vector<std::string> out = Lines(f.out);
        return "no results" + (out.empty() ? said : ": " + out.back());
    }
    return "";
}

// Runs `args` (args[0] a path) to its end, or until it falls silent or
// Ctrl-C is noted.
Finished RunToEnd(const std::vector<std::string> &args, std::chrono::seconds silence) {
    Finished f;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        f.status = 127 << 8;
        return f;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]), close(out[1]);
        f.status = 127 << 8;
        return f;
    }
    const pid_t pid = Start(args, emux::EnvironmentWith({}), out, err);
    close(out[1]), close(err[1]);
    if (pid < 0) {
        f.status = 127 << 8;
    } else {
        f = Collect(pid, out[0], err[0], silence);
    }
    close(out[0]), close(err[0]);
    return f;
}

}  // namespace

std::vector<Result> Results(const std::string &output) {
    static const std::regex line(R"(\d+ reps @ +[0-9.]+ msec \( *([0-9.]+)/sec\): (.*))");
    std::vector<Result> results;
    for (const std::string &l : Lines(output)) {
        std::smatch m;
        if (std::regex_search(l, m, line)) results.push_back({m[2].str(), std::stod(m[1].str())});
    }
    return results;
}

std::vector<std::string> ListedTests(const std::string &program) {
    const std::optional<std::string> path = emux::FindOnPath(program);
    if (!path) return {};
    // Its options come first, then the tests, from Dot on:
    // "    -dot                       Dot".
    const Finished listed = RunToEnd({*path, "-help"}, std::chrono::seconds(60));
    std::vector<std::string> tests;
    for (const std::string &line : Lines(listed.err + listed.out)) {
        if (!line.starts_with("-")) continue;
        const std::string name = line.substr(1, line.find_first_of(" \t") - 1);
        if (name == "dot" || !tests.empty()) tests.push_back(name);
    }
    return tests;
}

Outcome Execute(const Run &run) {
    Outcome o;
    const std::optional<std::string> path = emux::FindOnPath(run.program);
    if (!path) {
        o.problem = run.program + " is not installed";
        return o;
    }
    std::vector<std::string> args = {*path, "-display", run.display};
    args.insert(args.end(), run.arguments.begin(), run.arguments.end());
    const Finished f = RunToEnd(args, run.silence);
    o.results = Results(f.out);
    o.interrupted = f.interrupted;
    o.problem = Problem(f, !o.results.empty(), run.silence);
    o.completed = o.problem.empty();
    return o;
}

}  // namespace x11perf
