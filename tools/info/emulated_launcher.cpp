// orb_info_launcher: runs a program on the emulated platform, as `./run
// info` runs orb-egl-info: the emulated X server (with the X driver's two
// extensions), the DRM device and the software GPU in this process, and the
// program in a child with the environment that joins it.  Everything it
// started ends with it, however it ends: the child is forwarded Ctrl-C and
// the like, and dies with this process if it is killed.
//
//   orb_info_launcher [--plain] [--legacy] [--screen WxH] [--] PROGRAM [ARGS...]
//
// --plain gives the program Xvfb itself, an X server without the two
// extensions; --legacy gives its windows no video memory of their own.  The
// exit status is the program's (128 + the signal that ended it).
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "emu_xserver.h"
#include "emulated_environment.h"

extern char **environ;

namespace {

volatile sig_atomic_t child = 0;

void Forward(int signal) {
    if (child > 0) kill(child, signal);
}

int Usage(const char *problem) {
    std::fprintf(stderr, "orb_info_launcher: %s\nusage: orb_info_launcher [--plain] [--legacy] [--screen WxH] [--] "
                         "PROGRAM [ARGS...]\n", problem);
    return 2;
}

// Starts the program with `env` before this process's environment; it is
// killed when this process dies.  The signals forwarded are held back
// until the program's id is known.
pid_t Start(std::vector<std::string> args, std::vector<std::string> env, const sigset_t &forwarded) {
    for (char **e = environ; *e; ++e) env.push_back(*e);
    std::vector<char *> argv, envp;
    for (auto &a : args) argv.push_back(a.data());
    for (auto &e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &forwarded, &before);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only calls a forked child of a threaded process may make.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    child = pid;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return pid;
}

int Run(int argc, char **argv) {
    bool plain = false, legacy = false;
    emux::ScreenConfig screen{800, 600, 24};
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--plain") {
            plain = true;
        } else if (a == "--legacy") {
            legacy = true;
        } else if (a == "--screen" && i + 1 < argc &&
                   std::sscanf(argv[i + 1], "%dx%d", &screen.width, &screen.height) == 2 && screen.width > 0 &&
                   screen.height > 0) {
            ++i;
        } else {
            return Usage(("unknown option or value: " + a).c_str());
        }
    }
    if (i >= argc) return Usage("no program to run");

    emux::Config config;
    config.screens = {screen};
    emux::XServer server(config);
    server.SetComposited(!legacy);
    const std::string display = plain ? server.XvfbDisplayName() : server.DisplayName();
    std::printf("emulated platform: X server %s (%dx%d, depth 24), %s\n", display.c_str(), screen.width,
                screen.height,
                plain ? "plain Xvfb without the X driver's extensions"
                      : legacy ? "windows without video memory of their own" : "composited windows");
    std::fflush(stdout);

    struct sigaction forward {};
    forward.sa_handler = Forward;
    sigemptyset(&forward.sa_mask);
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaction(signal, &forward, nullptr);
        sigaddset(&forwarded, signal);
    }

    const orbinfo::EmulatedProgram program{display, {ORB_EMU_DRM_LIBRARY}, {}, false};
    const pid_t pid =
        Start(std::vector<std::string>(argv + i, argv + argc), orbinfo::EmulatedEnvironment(program), forwarded);
    if (pid < 0) {
        std::fprintf(stderr, "orb_info_launcher: cannot start %s: %s\n", argv[i], std::strerror(errno));
        return 1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child = 0;
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 127) std::fprintf(stderr, "orb_info_launcher: could not run %s\n", argv[i]);
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "orb_info_launcher: %s\n", e.what());
    }
    return 1;
}
