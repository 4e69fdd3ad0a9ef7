// Real programs on the emulated platform, each run as `./run app` runs it:
// orb_info_launcher with the emulated EGL library first on the loader's
// path and its checker judging every Nth frame on the screen against what
// Mesa rendered.  Outcomes only: the programs' exit statuses, the checker's
// verdicts, and sizes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "process_tree.h"

namespace {

struct Outcome {
    std::string output;  // the launcher's and the program's, standard error included
    int status = -1;     // the launcher's wait status

    int Count(const std::string &text) const {
        int n = 0;
        for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
        return n;
    }
    // The checker's verdicts (checker.h).
    int Right() const { return Count(": right ("); }
    int Wrong() const { return Count(": wrong: "); }
    // Each verdict's frame and text, in the order given.
    std::vector<std::pair<unsigned, std::string>> Verdicts() const {
        std::vector<std::pair<unsigned, std::string>> verdicts;
        const std::string mark = "orb-emu-egl: check window ";
        for (std::size_t at = output.find(mark); at != std::string::npos; at = output.find(mark, at + 1)) {
            const std::size_t end = output.find('\n', at);
            const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
            unsigned frame = 0;
            int verdict = 0;
            if (std::sscanf(line.c_str(), "orb-emu-egl: check window %*x frame %u: %n", &frame, &verdict) >= 1 &&
                verdict > 0)
                verdicts.emplace_back(frame, line.substr(std::size_t(verdict)));
        }
        return verdicts;
    }
};

#ifdef ORB_ARMHF_RUNNER
// armhf programs, as ./run app --armhf runs them: under qemu-arm through the
// armhf build, a fifth of a native run's speed or less, so their frames are
// judged five times as often.
const std::vector<std::string> kRunner = {ORB_ARMHF_RUNNER, ORB_ARMHF_ROOT, ORB_ARMHF_BUILD};
constexpr unsigned kJudgedMoreOften = 5;
#else
const std::vector<std::string> kRunner;
constexpr unsigned kJudgedMoreOften = 1;
#endif

// The platform a program runs on, as ./run app's options choose it.
struct Platform {
    const char *name;
    std::vector<std::string> launcher;  // the launcher's options
    const char *swap;                   // ORB_EMU_EGL_SWAP
};

// Starts `args` as a shell starts a job in a terminal: a session of its
// own whose controlling terminal is a new pty, its foreground process group
// the program's.  Its output is read from the pty's master, where a ^C
// written is the terminal's Ctrl-C.  `env` comes before this process's
// environment.
void SpawnOnTerminal(Child &c, std::vector<std::string> args, std::vector<std::string> env) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0) close(master);
        return;
    }
    const std::string terminal = ptsname(master);
    for (char **e = environ; *e; ++e) env.push_back(*e);
    std::vector<char *> argv, envp;
    for (auto &a : args) argv.push_back(a.data());
    for (auto &e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened after the new session begins, the pty becomes its terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (posix_spawn(&c.pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    c.in = master;
    c.out = fcntl(master, F_DUPFD_CLOEXEC, 0);
}

class Program {
public:
    // `own` is the program's own environment, as a user sets it before
    // `./run app`: it comes before the suite's variables.
    Program(const Platform &platform, const std::vector<std::string> &program, unsigned checkEvery,
            bool onTerminal = false, const std::vector<std::string> &own = {}) {
        std::vector<std::string> args = {ORB_LAUNCHER};
        args.insert(args.end(), platform.launcher.begin(), platform.launcher.end());
        args.push_back("--");
        args.insert(args.end(), kRunner.begin(), kRunner.end());
        args.insert(args.end(), program.begin(), program.end());
        const unsigned judgedEvery = checkEvery == 0 ? 0 : std::max(1u, checkEvery / kJudgedMoreOften);
        const char *path = std::getenv("LD_LIBRARY_PATH");
        std::vector<std::string> env = {
            std::string("LD_LIBRARY_PATH=") + ORB_EMU_EGL_DIR + (path ? std::string(":") + path : ""),
            std::string("ORB_EMU_EGL_SWAP=") + platform.swap, "ORB_EMU_EGL_CHECK=" + std::to_string(judgedEvery),
            // llvmpipe on one thread: the suite runs many programs at once.
            "LP_NUM_THREADS=1", "MESA_SHADER_CACHE_DISABLE=1",
            std::string("LSAN_OPTIONS=suppressions=") + ORB_FOREIGN_LEAKS};
        env.insert(env.begin(), own.begin(), own.end());
        if (onTerminal) {
            SpawnOnTerminal(child_, args, env);
        } else {
            Spawn(child_, args, env, false, "", true);
        }
    }

    // Reads what the program writes until `done` holds of it or `limit`
    // has passed; false then.
    bool ReadUntil(const std::function<bool(const Outcome &)> &done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(run_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{child_.out, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return false;
            char buffer[4096];
            const ssize_t n = read(child_.out, buffer, sizeof buffer);
            if (n <= 0) return done(run_);
            run_.output.append(buffer, std::size_t(n));
        }
        return true;
    }
    // The display the launcher started, from its first line.
    std::string DisplayName() {
        ReadUntil([](const Outcome &r) { return r.output.find(')') != std::string::npos; }, std::chrono::seconds(30));
        const std::string before = "X server ";
        const std::size_t at = run_.output.find(before);
        if (at == std::string::npos) return "";
        const std::size_t from = at + before.size();
        return run_.output.substr(from, run_.output.find(' ', from) - from);
    }
    void Interrupt() { kill(child_.pid, SIGINT); }  // to the launcher alone, which passes it on
    void CtrlC() {  // on its terminal (SpawnOnTerminal)
        if (write(child_.in, "\x03", 1) != 1) ADD_FAILURE() << "no Ctrl-C on the terminal";
    }
    pid_t Launcher() const { return child_.pid; }
    const Outcome &Finish() {
        run_.output += child_.ReadAll();
        run_.status = child_.Wait();
        return run_;
    }
    const Outcome &Current() const { return run_; }

private:
    Child child_;
    Outcome run_;
};

const Platform kPlatforms[] = {
    {"composited, synchronous swap", {}, "sync"},
    {"composited, generic swap", {}, "generic"},
    {"legacy, synchronous swap", {"--legacy"}, "sync"},
    {"legacy, generic swap", {"--legacy"}, "generic"},
};

bool EndedBySigint(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT; }

// es2gears runs until it is stopped: Ctrl-C, once enough of its frames are
// judged right, stops it with the status of a program SIGINT ended.
void GearsRightUntilCtrlC(const Platform &platform, int judged) {
    SCOPED_TRACE(platform.name);
    Program gears(platform, {ORB_ES2GEARS}, 10);
    EXPECT_TRUE(gears.ReadUntil([&](const Outcome &r) { return r.Right() >= judged || r.Wrong() > 0; },
                                std::chrono::seconds(60)))
        << gears.Current().output;
    gears.Interrupt();
    const Outcome &run = gears.Finish();
    EXPECT_GE(run.Right(), judged) << run.output;
    EXPECT_EQ(run.Wrong(), 0) << run.output;
    EXPECT_TRUE(EndedBySigint(run.status)) << "wait status " << run.status << "\n" << run.output;
}

TEST(RealPrograms, Es2gearsFramesAreOnTheScreenOnEveryPlatformAndCtrlCStopsIt) {
    for (const Platform &p : kPlatforms) GearsRightUntilCtrlC(p, 5);
}

TEST(RealPrograms, Es2gearsAmongOpenboxAndXcompmgr) {
    GearsRightUntilCtrlC({"composited, among openbox and xcompmgr", {"--neighbours"}, "sync"}, 5);
}

TEST(RealPrograms, AShortGlmark2RunIsRightOnEveryPlatform) {
    for (const Platform &p : kPlatforms) {
        SCOPED_TRACE(p.name);
        Program glmark2(p, {ORB_GLMARK2, "-s", "320x240", "-b", "build:duration=0.7", "-b", "texture:duration=0.7",
                            "-b", "shading:shading=phong:duration=0.7", "-b", "effect2d:duration=0.7"},
                        15);
        const Outcome &run = glmark2.Finish();
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
        EXPECT_EQ(run.Count("glmark2 Score: "), 1) << run.output;
        EXPECT_GE(run.Right(), 4) << run.output;
        EXPECT_EQ(run.Wrong(), 0) << run.output;
    }
}

TEST(RealPrograms, Glmark2AmongOpenboxAndXcompmgrWithTheGenericSwap) {
    Program glmark2({"composited, among openbox and xcompmgr", {"--neighbours"}, "generic"},
                    {ORB_GLMARK2, "-s", "320x240", "-b", "build:duration=1.5"}, 15);
    const Outcome &run = glmark2.Finish();
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
    EXPECT_GE(run.Right(), 3) << run.output;
    EXPECT_EQ(run.Wrong(), 0) << run.output;
}

// The window of a program on `display`, found by its title.
Window WindowNamed(Display *dpy, const std::string &title) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char *name = nullptr;
        if (XFetchName(dpy, children[i], &name) && name) {
            if (title == name) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

// The display of a program once two of its frames are judged right, or
// empty (a failure).
std::string DisplayOnceTwoFramesRight(Program &program) {
    const std::string display = program.DisplayName();
    if (display.empty() ||
        !program.ReadUntil([](const Outcome &r) { return r.Right() >= 2; }, std::chrono::seconds(60)))
        return "";
    return display;
}

// Another client resizes the program's window, found by its title, as a
// window manager does for a user's drag: the program's frames then have
// each size and are judged right at it.  `end`, when given, then ends the
// program from that client.
void FollowsResizes(Program &program, const std::string &title,
                    const std::function<void(Display *, Window)> &end = {}) {
    const std::string display = DisplayOnceTwoFramesRight(program);
    ASSERT_FALSE(display.empty()) << program.Current().output;
    const std::unique_ptr<Display, decltype(&XCloseDisplay)> dpy(XOpenDisplay(display.c_str()), XCloseDisplay);
    ASSERT_TRUE(dpy);
    const Window w = WindowNamed(dpy.get(), title);
    ASSERT_NE(w, 0u);
    for (const auto &[width, height] : {std::pair{420, 260}, std::pair{200, 330}, std::pair{350, 350}}) {
        XResizeWindow(dpy.get(), w, unsigned(width), unsigned(height));
        XSync(dpy.get(), False);
        const std::string pixels = ": right (" + std::to_string(width * height) + " pixels)";
        EXPECT_TRUE(program.ReadUntil([&](const Outcome &r) { return r.Count(pixels) >= 2 || r.Wrong() > 0; },
                                      std::chrono::seconds(60)))
            << width << "x" << height << "\n" << program.Current().output;
    }
    if (end) end(dpy.get(), w);
}

TEST(RealPrograms, Es2gearsFollowsResizesByAnotherClient) {
    for (const Platform &p : {kPlatforms[0], kPlatforms[3]}) {
        SCOPED_TRACE(p.name);
        Program gears(p, {ORB_ES2GEARS}, 10);
        FollowsResizes(gears, "es2gears");
        if (testing::Test::HasFatalFailure()) return;
        gears.Interrupt();
        const Outcome &run = gears.Finish();
        EXPECT_EQ(run.Wrong(), 0) << run.output;
        EXPECT_TRUE(EndedBySigint(run.status)) << run.output;
    }
}

// What a window manager sends a window when its user closes it
// (WM_DELETE_WINDOW): a program that takes part quits as it chooses.
void AskToClose(Display *dpy, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &e);
    XSync(dpy, False);
}

// The route the backend takes for a window's frames on `p`, as its log
// (ORB_EGL_LOG=info) names it.
std::string RouteOn(const Platform &p) {
    if (std::string(p.swap) == "generic") return "generic";
    const bool legacy = std::find(p.launcher.begin(), p.launcher.end(), "--legacy") != p.launcher.end();
    return legacy ? "legacy" : "direct";
}

// Whether the backend's log says that a window's frames took `route`.
bool Routed(const Outcome &r, const std::string &route) {
    const std::string line = "libORB_egl: info: route window=0x";
    for (std::size_t at = r.output.find(line); at != std::string::npos; at = r.output.find(line, at + 1)) {
        const std::size_t name = r.output.find(' ', at + line.size());
        if (name != std::string::npos && r.output.compare(name + 1, route.size() + 1, route + ":") == 0) return true;
    }
    return false;
}

bool ExitedWith0(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// SDL 2's GLES 2 test on EGL runs until its window is closed, then reports
// its frame rate and exits with 0, as it does on Mesa's own EGL on Xvfb.
TEST(RealPrograms, Sdl2Testgles2FollowsResizesAndQuitsWhenItsWindowIsClosed) {
    for (const Platform &p : {kPlatforms[0], kPlatforms[3]}) {
        SCOPED_TRACE(p.name);
        Program sdl(p, {ORB_TESTGLES2}, 10, false, {"SDL_VIDEO_X11_FORCE_EGL=1", "ORB_EGL_LOG=info"});
        FollowsResizes(sdl, ORB_TESTGLES2, AskToClose);  // its title is its path
        if (testing::Test::HasFatalFailure()) return;
        const Outcome &run = sdl.Finish();
        EXPECT_TRUE(ExitedWith0(run.status)) << "wait status " << run.status << "\n" << run.output;
        EXPECT_EQ(run.Count(" frames per second"), 1) << run.output;
        EXPECT_EQ(run.Wrong(), 0) << run.output;
        EXPECT_TRUE(Routed(run, RouteOn(p))) << run.output;
    }
}

// mpv plays the clip of 25 frames to its end and exits with 0, as it does
// on Mesa's own EGL on Xvfb; every 5th frame judged.
void MpvPlaysTheClip(const std::string &openglEs) {
    for (const Platform &p : kPlatforms) {
        SCOPED_TRACE(p.name);
        Program mpv(p,
                    {ORB_MPV, "--no-config", "--quiet", "--gpu-context=x11egl", "--vo=gpu", "--opengl-es=" + openglEs,
                     ORB_CLIP},
                    5, false, {"ORB_EGL_LOG=info"});
        const Outcome &run = mpv.Finish();
        EXPECT_TRUE(ExitedWith0(run.status)) << "wait status " << run.status << "\n" << run.output;
        EXPECT_EQ(run.Count("(End of file)"), 1) << run.output;
        EXPECT_GE(run.Right(), 4) << run.output;
        EXPECT_EQ(run.Wrong(), 0) << run.output;
        EXPECT_TRUE(Routed(run, RouteOn(p))) << run.output;
    }
}

TEST(RealPrograms, MpvPlaysAClipToItsEndWithGlesOnEveryPlatform) { MpvPlaysTheClip("yes"); }

TEST(RealPrograms, MpvPlaysAClipToItsEndWithDesktopGlOnEveryPlatform) { MpvPlaysTheClip("no"); }

// A program of the suite's own, every frame judged: each check held, and
// `frames` frames right on every platform.
void OwnProgramRight(const char *program, int frames) {
    for (const Platform &p : kPlatforms) {
        SCOPED_TRACE(p.name);
        Program own(p, {program}, 1);
        const Outcome &run = own.Finish();
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
        EXPECT_NE(run.output.find("every check held"), std::string::npos) << run.output;
        EXPECT_EQ(run.Right(), frames) << run.output;
        EXPECT_EQ(run.Wrong(), 0) << run.output;
    }
}

TEST(RealPrograms, OurOwnProgramTwoWindowsDestroyedWhileCurrentAndTerminateAfterTheClose) {
    // 12 frames in the two windows, then 2 + 2 + 1 + 1, and 3 on the second
    // connection, less none.
    OwnProgramRight(ORB_EGL_PROGRAM, 21);
}

TEST(RealPrograms, EveryExtensionAdvertisedIsServedAndItsFramesAreRight) {
    // 2 frames of GLES 3 on an sRGB surface, 2 without a config, 1 of GLES 1.
    OwnProgramRight(ORB_EGL_EXTENSIONS, 5);
}

TEST(RealPrograms, OurResizingProgramsFrameAfterEachResizeIsRightAtTheWindowsSize) {
    // Growing past the last frame, and shrinking, a few runs on each
    // platform: the checker never crashes it, and each size's first frame
    // the library could draw at that size is judged right at it.
    for (const Platform &p : kPlatforms)
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(std::string(p.name) + ", run " + std::to_string(run));
            Program resizing(p, {ORB_RESIZING_PROGRAM}, 1);
            const Outcome &out = resizing.Finish();
            EXPECT_TRUE(WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0) << out.output;
            EXPECT_NE(out.output.find("every check held"), std::string::npos) << out.output;
            EXPECT_EQ(out.Wrong(), 0) << out.output;
            int sizes = 0;
            for (std::size_t at = out.output.find("size "); at != std::string::npos;
                 at = out.output.find("size ", at + 1)) {
                unsigned width = 0, height = 0, frame = 0;
                if (std::sscanf(out.output.c_str() + at, "size %ux%u from frame %u", &width, &height, &frame) != 3)
                    continue;
                ++sizes;
                const std::string right = "frame " + std::to_string(frame) + ": right (" +
                                          std::to_string(width * height) + " pixels)";
                EXPECT_NE(out.output.find(right), std::string::npos) << right << "\n" << out.output;
            }
            EXPECT_EQ(sizes, 6) << out.output;
        }
}

// A client beside a program, in a process of its own (the X server goes
// with the program, should the program fail): windows mapped over the
// screen's corner and destroyed, as fast as the server takes them, until it
// is killed.
void StartWindowChurn(Child &churn, const std::string &display) {
    churn.pid = fork();
    if (churn.pid != 0) return;
    Display *dpy = XOpenDisplay(display.c_str());
    if (!dpy) _exit(2);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    for (;;) {
        Window windows[16];
        for (Window &w : windows) {
            w = XCreateWindow(dpy, DefaultRootWindow(dpy), 760, 560, 40, 40, 0, CopyFromParent, InputOutput,
                              CopyFromParent, CWOverrideRedirect, &attributes);
            XMapWindow(dpy, w);
        }
        XSync(dpy, False);
        for (Window w : windows) XDestroyWindow(dpy, w);
        XSync(dpy, False);
    }
}

TEST(RealPrograms, WindowsOfAnotherClientDestroyedDuringChecksDoNotReachTheProgram) {
    // The checker asks about every window above the program's: each may be
    // gone by the time it asks.
    for (const Platform &p : {kPlatforms[0], kPlatforms[3]}) {
        SCOPED_TRACE(p.name);
        Program gears(p, {ORB_ES2GEARS}, 1);
        const std::string display = DisplayOnceTwoFramesRight(gears);
        ASSERT_FALSE(display.empty()) << gears.Current().output;
        const int judgedBefore = gears.Current().Right();
        bool churned = false;
        {
            Child churn;
            StartWindowChurn(churn, display);
            gears.ReadUntil([&](const Outcome &r) { return r.Right() >= judgedBefore + 40; }, std::chrono::seconds(60));
            int status = 0;
            churned = churn.pid > 0 && waitpid(churn.pid, &status, WNOHANG) == 0;  // still at it
        }
        gears.Interrupt();
        const Outcome &run = gears.Finish();
        EXPECT_TRUE(churned) << run.output;
        EXPECT_GE(run.Right(), judgedBefore + 40) << run.output;
        EXPECT_EQ(run.Wrong(), 0) << run.output;
        EXPECT_EQ(run.Count("X Error"), 0) << run.output;
        EXPECT_TRUE(EndedBySigint(run.status)) << "wait status " << run.status << "\n" << run.output;
    }
}

TEST(RealPrograms, AWindowNotJudgedHasItsNextFramesCheckedUntilOneIsJudged) {
    // Every 10th frame asked for; the window covered whole by another
    // client's, then uncovered: from the first frame not judged on, each
    // frame has a check until one is judged right.
    Program gears(kPlatforms[0], {ORB_ES2GEARS}, 10);
    const std::string display = DisplayOnceTwoFramesRight(gears);
    ASSERT_FALSE(display.empty()) << gears.Current().output;
    Display *dpy = XOpenDisplay(display.c_str());
    ASSERT_TRUE(dpy);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window cover = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 800, 600, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect, &attributes);
    XMapWindow(dpy, cover);
    XSync(dpy, False);
    const std::string hidden = "not judged: nothing of the window shows";
    EXPECT_TRUE(gears.ReadUntil([&](const Outcome &r) { return r.Count(hidden) >= 3; }, std::chrono::seconds(60)))
        << gears.Current().output;
    XDestroyWindow(dpy, cover);
    XCloseDisplay(dpy);
    const int rightBefore = gears.Current().Right();
    EXPECT_TRUE(gears.ReadUntil([&](const Outcome &r) { return r.Right() > rightBefore; }, std::chrono::seconds(60)))
        << gears.Current().output;
    gears.Interrupt();
    const Outcome &run = gears.Finish();
    const auto verdicts = run.Verdicts();
    auto first = std::find_if(verdicts.begin(), verdicts.end(),
                              [&](const auto &v) { return v.second == hidden; });
    ASSERT_NE(first, verdicts.end()) << run.output;
    auto judged = std::find_if(first, verdicts.end(), [](const auto &v) { return v.second.starts_with("right ("); });
    ASSERT_NE(judged, verdicts.end()) << run.output;
    for (auto v = first; v != judged; ++v)
        EXPECT_EQ(std::next(v)->first, v->first + 1) << "the frame after " << v->first << " had no check\n" << run.output;
    EXPECT_EQ(run.Wrong(), 0) << run.output;
    EXPECT_TRUE(EndedBySigint(run.status)) << run.output;
}

TEST(RealPrograms, DesktopGlContextsOfEitherProfileDrawTheirColoursOnEveryPlatform) {
    // 3 frames of a compatibility context, 3 of a core one.
    OwnProgramRight(ORB_GL_PROGRAM, 6);
}

// A folder for a toolkit's XDG_RUNTIME_DIR (without one Qt makes its own
// in /tmp), removed with whatever the program left in it.
class RuntimeDir {
public:
    RuntimeDir() {
        char name[] = "/tmp/orb-app-runtime-XXXXXX";
        if (mkdtemp(name)) path_ = name;
    }
    ~RuntimeDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    RuntimeDir(const RuntimeDir &) = delete;
    RuntimeDir &operator=(const RuntimeDir &) = delete;
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

// A toolkit's GL window, which draws some frames, resizes itself from
// 240x160 to 320x200 and closes: on Mesa's own X11 EGL on a plain Xvfb it
// exits with 0.
struct ToolkitWindow {
    const char *name;
    std::vector<std::string> program;
    std::vector<std::string> env;
    const char *gl;  // the line the program prints of the GL it got
};

// Through the backend (its log names each window's route), the frames
// right at both sizes, and the program's status the baseline's.
void ToolkitWindowRight(const ToolkitWindow &t) {
    for (const Platform &p : {kPlatforms[0], kPlatforms[3]}) {
        SCOPED_TRACE(std::string(t.name) + ", " + p.name);
        const RuntimeDir runtime;
        ASSERT_FALSE(runtime.Path().empty());
        std::vector<std::string> env = t.env;
        // No session bus (nor one started for it) and no settings daemon.
        env.insert(env.end(), {"ORB_EGL_LOG=info", "XDG_RUNTIME_DIR=" + runtime.Path(),
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime.Path() + "/no-bus", "GTK_A11Y=none",
                               "GSETTINGS_BACKEND=memory"});
        Program window(p, t.program, 1, false, env);
        const Outcome &run = window.Finish();
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << "wait status " << run.status << "\n" << run.output;
        EXPECT_EQ(run.Count(t.gl), 1) << run.output;
        EXPECT_GE(run.Count("libORB_egl: info: route window="), 1) << run.output;
        EXPECT_GE(run.Count(": right (38400 pixels)"), 2) << run.output;
        EXPECT_GE(run.Count(": right (64000 pixels)"), 2) << run.output;
        EXPECT_EQ(run.Wrong(), 0) << run.output;
    }
}

TEST(Toolkits, AQt5GlWindowDrawsWithDesktopGlThroughTheBackendAcrossItsResize) {
    ToolkitWindowRight({"Qt 5", {ORB_QT_WINDOW}, {"QT_QPA_PLATFORM=xcb", "QT_XCB_GL_INTEGRATION=xcb_egl"},
                        "qt gl: desktop "});
}

TEST(Toolkits, AGtk4GlAreaDrawsThroughTheBackendWithTheGlGdkChoosesAndWithGles) {
    for (const ToolkitWindow &t : {
             ToolkitWindow{"GTK 4, its choice", {ORB_GTK_GL_AREA}, {"GDK_DEBUG=gl-egl"}, "gtk gl: desktop "},
             ToolkitWindow{"GTK 4, GLES", {ORB_GTK_GL_AREA, "--es"}, {"GDK_DEBUG=gl-egl,gl-gles"}, "gtk gl: GLES "},
         })
        ToolkitWindowRight(t);
}

TEST(RealPrograms, OurOwnProgramRendersIntoPixmapsAndCopiesBuffersIntoThemAsXSeesThem) {
    OwnProgramRight(ORB_EGL_PIXMAPS, 0);  // its pixels are read through X: it presents no frame
}

// The quitting program waits until it is asked to quit or its X server goes.
bool Ready(const Outcome &r) { return r.Count("ready") > 0; }

bool EndedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST(Launcher, OneSigintReachesTheProgramAndItsOwnStatusIsTheLaunchers) {
    // A terminal's Ctrl-C goes to its foreground group, the launcher and the
    // program; a kill of the launcher by its id to the launcher alone.
    for (const auto &[how, onTerminal] : {std::pair{"Ctrl-C on its terminal", true},
                                           std::pair{"a SIGINT to the launcher alone", false}}) {
        SCOPED_TRACE(how);
        Program quitting(kPlatforms[0], {ORB_QUITTING_PROGRAM}, 0, onTerminal);
        ASSERT_TRUE(quitting.ReadUntil(Ready, std::chrono::seconds(30))) << quitting.Current().output;
        if (onTerminal) {
            quitting.CtrlC();
        } else {
            quitting.Interrupt();
        }
        const Outcome &run = quitting.Finish();
        EXPECT_TRUE(EndedWith(run.status, 3)) << "wait status " << run.status << "\n" << run.output;
        EXPECT_EQ(run.Count("quit"), 1) << run.output;
    }
}

TEST(Launcher, TheProgramsOwnStatusIsTheLaunchersWhenTheXServerDies) {
    Program quitting(kPlatforms[0], {ORB_QUITTING_PROGRAM}, 0);
    ASSERT_TRUE(quitting.ReadUntil(Ready, std::chrono::seconds(30))) << quitting.Current().output;
    const pid_t xvfb = DescendantNamed(quitting.Launcher(), "Xvfb");
    ASSERT_GT(xvfb, 0);
    ASSERT_EQ(kill(xvfb, SIGKILL), 0);
    const Outcome &run = quitting.Finish();
    EXPECT_TRUE(EndedWith(run.status, 5)) << "wait status " << run.status << "\n" << run.output;
}

}  // namespace
