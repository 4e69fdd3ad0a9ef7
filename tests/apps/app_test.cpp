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

#include <chrono>
#include <functional>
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
};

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
    Program(const Platform &platform, const std::vector<std::string> &program, unsigned checkEvery,
            bool onTerminal = false) {
        std::vector<std::string> args = {ORB_LAUNCHER};
        args.insert(args.end(), platform.launcher.begin(), platform.launcher.end());
        args.push_back("--");
        args.insert(args.end(), program.begin(), program.end());
        const char *path = std::getenv("LD_LIBRARY_PATH");
        std::vector<std::string> env = {
            std::string("LD_LIBRARY_PATH=") + ORB_EMU_EGL_DIR + (path ? std::string(":") + path : ""),
            std::string("ORB_EMU_EGL_SWAP=") + platform.swap, "ORB_EMU_EGL_CHECK=" + std::to_string(checkEvery),
            // llvmpipe on one thread: the suite runs many programs at once.
            "LP_NUM_THREADS=1", "MESA_SHADER_CACHE_DISABLE=1",
            std::string("LSAN_OPTIONS=suppressions=") + ORB_FOREIGN_LEAKS};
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

TEST(RealPrograms, Es2gearsFollowsResizesByAnotherClient) {
    for (const Platform &p : {kPlatforms[0], kPlatforms[3]}) {
        SCOPED_TRACE(p.name);
        Program gears(p, {ORB_ES2GEARS}, 10);
        const std::string display = gears.DisplayName();
        ASSERT_FALSE(display.empty()) << gears.Current().output;
        ASSERT_TRUE(gears.ReadUntil([](const Outcome &r) { return r.Right() >= 2; }, std::chrono::seconds(60)))
            << gears.Current().output;
        Display *dpy = XOpenDisplay(display.c_str());
        ASSERT_TRUE(dpy);
        const Window w = WindowNamed(dpy, "es2gears");
        ASSERT_NE(w, 0u);
        // Sizes the program's frames then have: each is judged at its size.
        for (const auto &[width, height] : {std::pair{420, 260}, std::pair{200, 330}, std::pair{350, 350}}) {
            XResizeWindow(dpy, w, unsigned(width), unsigned(height));
            XSync(dpy, False);
            const std::string pixels = ": right (" + std::to_string(width * height) + " pixels)";
            EXPECT_TRUE(gears.ReadUntil([&](const Outcome &r) { return r.Count(pixels) >= 2 || r.Wrong() > 0; },
                                        std::chrono::seconds(60)))
                << width << "x" << height << "\n" << gears.Current().output;
        }
        XCloseDisplay(dpy);
        gears.Interrupt();
        const Outcome &run = gears.Finish();
        EXPECT_EQ(run.Wrong(), 0) << run.output;
        EXPECT_TRUE(EndedBySigint(run.status)) << run.output;
    }
}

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
