// orb_info_launcher: runs a program on the emulated platform, as `./run
// info` runs orb-egl-info and `./run app` any program: the emulated X
// server (with the X driver's two extensions), the DRM device and the
// software GPU in this process, and the program in a child with the
// environment that joins it.  Everything it started ends with it, however it
// ends: the child is forwarded the signals that end a program (a terminal's
// own reach it directly), and dies with this process if it is killed.
//
//   orb_info_launcher [--plain] [--legacy] [--neighbours] [--screen WxH[xDEPTH]] [--] PROGRAM [ARGS...]
//
// --plain gives the program Xvfb itself, an X server without the two
// extensions; --legacy gives its windows no video memory of their own;
// --neighbours starts openbox and xcompmgr on the server first.  Xvfb's
// software cursor is hidden while the program runs (it would be painted
// over the frames).  The exit status is the program's (128 + the signal
// that ended it), however the X server fared.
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

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <optional>

#include "emu_xserver.h"
#include "emulated_environment.h"
#include "neighbours.h"

extern char **environ;

namespace {

volatile sig_atomic_t child = 0;

// The program shares this process's group, so a terminal's Ctrl-C (sent by
// the kernel to the foreground group) reaches it already, as on a desktop:
// passed on, it would be its second.  Only what was sent to this process
// alone (a kill by its id) goes on.
void Forward(int signal, siginfo_t *info, void *) {
    if (child > 0 && info->si_code != SI_KERNEL) kill(child, signal);
}

int Usage(const char *problem) {
    std::fprintf(stderr, "orb_info_launcher: %s\nusage: orb_info_launcher [--plain] [--legacy] [--neighbours] "
                         "[--screen WxH[xDEPTH]] [--] PROGRAM [ARGS...]\n", problem);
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

// WxH or WxHxDEPTH, each side from 1 to 4096, the depth 16 or 24.
bool ScreenSize(const char *text, emux::ScreenConfig &screen) {
    int width = 0, height = 0, depth = 24, used = 0, more = 0;
    if (std::sscanf(text, "%dx%d%n", &width, &height, &used) != 2) return false;
    if (text[used] == 'x' && std::sscanf(text + used, "x%d%n", &depth, &more) == 1) used += more;
    if (text[used] != '\0' || width < 1 || width > 4096 || height < 1 || height > 4096 || (depth != 16 && depth != 24))
        return false;
    screen = {width, height, depth};
    return true;
}

// Hides the server's software cursor for as long as it lives.
class HiddenCursor {
public:
    explicit HiddenCursor(const std::string &display) : dpy_(XOpenDisplay(display.c_str())) {
        if (!dpy_) return;
        // Should the X server die first, the close finds the connection
        // broken: Xlib's default would end this process with status 1 in
        // place of the program's (which says so itself).  Its only Xlib
        // connection, so the process-wide handler is this one's.
        XSetIOErrorHandler([](Display *) { return 0; });
        XSetIOErrorExitHandler(dpy_, [](Display *, void *) {}, nullptr);
        XFixesHideCursor(dpy_, DefaultRootWindow(dpy_));
        XSync(dpy_, False);
    }
    ~HiddenCursor() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    HiddenCursor(const HiddenCursor &) = delete;
    HiddenCursor &operator=(const HiddenCursor &) = delete;

private:
    Display *dpy_;
};

int Run(int argc, char **argv) {
    bool plain = false, legacy = false, neighbours = false;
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
        } else if (a == "--neighbours") {
            neighbours = true;
        } else if (a == "--screen" && i + 1 < argc && ScreenSize(argv[i + 1], screen)) {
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
    std::vector<emux::ReapedProgram> managers;
    if (neighbours)
        for (emux::Neighbour n : {emux::Neighbour::WindowManager, emux::Neighbour::CompositingManager})
            managers.push_back(emux::StartNeighbour(n, display));
    const HiddenCursor hidden(display);
    std::printf("emulated platform: X server %s (%dx%d, depth %d), %s%s\n", display.c_str(), screen.width,
                screen.height, screen.depth,
                plain ? "plain Xvfb without the X driver's extensions"
                      : legacy ? "windows without video memory of their own" : "composited windows",
                neighbours ? ", among openbox and xcompmgr" : "");
    std::fflush(stdout);

    struct sigaction forward {};
    forward.sa_sigaction = Forward;
    forward.sa_flags = SA_SIGINFO;
    sigemptyset(&forward.sa_mask);
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaction(signal, &forward, nullptr);
        sigaddset(&forwarded, signal);
    }

    orbinfo::EmulatedProgram program{display, {ORB_EMU_DRM_LIBRARY}, {}, false};
#if defined(__SANITIZE_ADDRESS__) && defined(ORB_ASAN_RUNTIME)
    // A program built without the sanitizer gets its runtime first, before
    // the sanitized libraries of the platform.
    program.preload.insert(program.preload.begin(), ORB_ASAN_RUNTIME);
#endif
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
