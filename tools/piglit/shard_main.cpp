// orb_piglit_shard: runs piglit tests one after another on the X server
// it was started on (by orb_info_launcher, as `./run app` starts a
// program), each with a time limit, as orb_piglit hands them over.
//
//   orb_piglit_shard SECONDS
//
// Reads a test a line from standard input, "LOG\tPROGRAM\tARG...", runs it
// in piglit's tests folder with its output into LOG, and answers
// "done\t" and the outcome (outcome.h) on standard output; "ready" first.
// Each test runs in a process group of its own, so that a terminal's
// Ctrl-C reaches this program alone, which ends the test and itself; a
// test outlives neither its time limit nor this program.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "interruption.h"
#include "launch.h"
#include "outcome.h"

namespace {

struct Ended {
    int status = 0;
    bool timedOut = false;
    std::string output;
};

Ended RunOne(std::vector<std::string> args, std::chrono::seconds limit) {
    Ended e;
    const int out = memfd_create("piglit-test-output", MFD_CLOEXEC);
    std::vector<std::string> env = emux::EnvironmentWith({});
    std::vector<char *> argv = emux::ExecArray(args), envp = emux::ExecArray(env);
    const std::string folder = std::string(ORB_PIGLIT_DIR) + "/tests";
    const std::string cannot = "cannot run " + args[0] + " (not there, or not a program)\n";
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        if (chdir(folder.c_str()) != 0) _exit(127);
        execve(argv[0], argv.data(), envp.data());
        if (write(STDERR_FILENO, cannot.data(), cannot.size()) < 0) _exit(127);
        _exit(127);
    }
    if (pid < 0) {
        e.status = 127;
        e.output = "cannot start " + args[0];
        close(out);
        return e;
    }
    setpgid(pid, pid);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int raw = 0;
    while (waitpid(pid, &raw, WNOHANG) == 0) {
        if (cli::Interrupted() || std::chrono::steady_clock::now() > deadline) {
            e.timedOut = !cli::Interrupted();
            kill(-pid, SIGKILL);
            waitpid(pid, &raw, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(-pid, SIGKILL);  // what it left behind in its group
    e.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    e.output = bench::ReadWhole(out);
    close(out);
    return e;
}

// LeakSanitizer failing itself at a test's exit (its tracer crashing while
// the test's threads end) judged nothing of the test: it runs once more,
// and both runs go to its log.
bool LeakCheckFailedItself(const Ended &e) {
    return !e.timedOut && e.output.find("LeakSanitizer has encountered a fatal error") != std::string::npos;
}

}  // namespace

int main(int argc, char **argv) {
    const int seconds = argc == 2 ? std::atoi(argv[1]) : 0;
    if (seconds < 1) {
        std::fprintf(stderr, "usage: orb_piglit_shard SECONDS (the time limit of each test)\n");
        return 2;
    }
    cli::NoteSignals({SIGINT, SIGTERM, SIGHUP});
    std::cout << "ready" << std::endl;
    for (std::string line; !cli::Interrupted() && std::getline(std::cin, line);) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
        if (fields.size() < 2) continue;
        const std::vector<std::string> test(fields.begin() + 1, fields.end());
        Ended e = RunOne(test, std::chrono::seconds(seconds));
        std::string log = e.output;
        if (LeakCheckFailedItself(e) && !cli::Interrupted()) {
            e = RunOne(test, std::chrono::seconds(seconds));
            log += "\n(LeakSanitizer failed itself: the test ran once more)\n" + e.output;
        }
        std::ofstream(fields[0]) << log;
        if (cli::Interrupted()) break;
        std::cout << "done\t" << piglit::Encode(piglit::Judge(e.output, e.status, e.timedOut)) << std::endl;
    }
    return cli::Interrupted() ? cli::InterruptedStatus() : 0;
}
