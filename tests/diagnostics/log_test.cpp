// The library's log, from clients in processes of their own: the level and
// the file are read once as the library loads, so each case starts a
// client with the environment it needs and reads what it wrote.
#include "emulated_platform.h"  // GoogleTest before Xlib

#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

#include "child_process.h"
#include "dri_faults.h"
#include "emulated_environment.h"

namespace {

constexpr const char *kPrefix = "libORB_egl: ";

class LogTest : public EmulatedPlatformTest<LogTest> {
public:
    static emux::Config Platform() { return Screens({{320, 240, 24}}); }

protected:
    struct Run {
        std::vector<std::string> lines;  // the library's, in order
        int status = -1;
    };

    static std::vector<std::string> LibraryLines(const std::string &text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(kPrefix, 0) == 0) lines.push_back(line);
        return lines;
    }

    // The client (orb_present_client `args`) with `env` and the emulated
    // platform's environment; what the library wrote on its standard error.
    void Start(Child &child, const std::vector<std::string> &args, std::vector<std::string> env,
               const char *drmFault = nullptr) {
        orbinfo::EmulatedProgram program{server->DisplayName(), {ORB_DRM_FAULTS}, {}, *ORB_TEST_EMULATOR != 0};
        for (const std::string &e : orbinfo::EmulatedEnvironment(program)) env.push_back(e);
        if (drmFault) env.push_back(std::string("ORB_TEST_DRM_FAULT=") + drmFault);
        std::vector<std::string> command = {ORB_PRESENT_CLIENT};
        command.insert(command.end(), args.begin(), args.end());
        Spawn(child, command, env, false, ORB_TEST_EMULATOR, true);
    }
    // `atPresented` runs once the client's frames are out, before it is told
    // to quit.
    Run Client(const std::vector<std::string> &args, std::vector<std::string> env, const char *drmFault = nullptr,
               const std::function<void()> &atPresented = {}) {
        Child child;
        Start(child, args, std::move(env), drmFault);
        EXPECT_GT(child.pid, 0);
        // A client that says nothing and does not end for 30 s hangs (its
        // library's load, say): it is killed rather than the suite stalled.
        pollfd out{child.out, POLLIN, 0};
        if (poll(&out, 1, 30000) != 1) {
            ADD_FAILURE() << "the client neither wrote nor ended for 30 s";
            return {};
        }
        // A client presenting frames waits, once they are out, for a line.
        std::string text;
        for (std::string line; args[0] != "connect";) {
            line = child.ReadLine();
            if (line == "presented" && atPresented) atPresented();
            if (line == "presented") child.WriteLine("quit");
            if (line.empty() || line == "presented") break;
            text += line + "\n";
        }
        text += child.ReadAll();
        Run run{LibraryLines(text), child.Wait()};
        return run;
    }

    static std::vector<std::string> Frames(const char *mode, int x, int y, int width, int height,
                                           const char *extra = nullptr) {
        std::vector<std::string> args = {mode,
                                         std::to_string(x),
                                         std::to_string(y),
                                         std::to_string(width),
                                         std::to_string(height),
                                         "3060c0",
                                         "3"};
        if (extra) args.push_back(extra);
        return args;
    }

    static bool Exited(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

    static std::string Joined(const std::vector<std::string> &lines) {
        std::string out;
        for (const auto &l : lines) out += l + "\n";
        return out;
    }
};

// A warning is what the default level prints, one per display and step.
TEST_F(LogTest, EachFailingDriStepIsOneWarningThatNamesIt) {
    for (const faults::DriFault &f : faults::DriFaults()) {
        SCOPED_TRACE(f.what);
        server->Reset();
        if (f.inject) f.inject(*server);
        Run run = Client({"connect"}, {}, f.drmFault);
        EXPECT_TRUE(Exited(run.status)) << run.status;
        ASSERT_EQ(run.lines.size(), 1u) << Joined(run.lines);
        const std::string expected = std::string(kPrefix) + "warning: dri " + f.logStep + " failed status=";
        EXPECT_EQ(run.lines[0].rfind(expected, 0), 0u) << run.lines[0];
        EXPECT_NE(run.lines[0].find("no direct rendering"), std::string::npos) << run.lines[0];
    }
}

// At info each route is named once, with its reason; the default level
// says nothing of a run where nothing fails.
TEST_F(LogTest, AtInfoEachRouteIsNamedOnceWithItsReasonAndTheDefaultSaysNothing) {
    struct Case {
        const char *route;
        bool composited;
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {"legacy", false, Frames("swap", 10, 10, 100, 80), "no back-buffer node"},
        {"direct", true, Frames("swap", 10, 10, 100, 80), "one clip rectangle of the frame's size (100x80)"},
        {"fallback", true, Frames("swap", 10, 10, 100, 80, "covered"), "several clip rectangles (2)"},
        {"fullscreen", true, Frames("swap", 0, 0, 320, 240), "the screen's size and not covered"},
        {"generic", true, Frames("generic", 10, 10, 100, 80), "copies the frame from a back-buffer pixmap"},
        {"generic-fullscreen", false, Frames("generic", 0, 0, 320, 240), "the screen's size, no node"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.route);
        server->SetComposited(c.composited);
        Run quiet = Client(c.args, {});
        EXPECT_TRUE(Exited(quiet.status)) << quiet.status;
        EXPECT_TRUE(quiet.lines.empty()) << Joined(quiet.lines);

        Run run = Client(c.args, {"ORB_EGL_LOG=info"});
        EXPECT_TRUE(Exited(run.status)) << run.status;
        std::vector<std::string> routes;
        std::copy_if(run.lines.begin(), run.lines.end(), std::back_inserter(routes),
                     [](const std::string &l) { return l.find("info: route window=") != std::string::npos; });
        ASSERT_EQ(routes.size(), 1u) << Joined(run.lines);
        EXPECT_NE(routes[0].find(std::string(" ") + c.route + ": "), std::string::npos) << routes[0];
        EXPECT_NE(routes[0].find(c.reason), std::string::npos) << routes[0];
        EXPECT_EQ(std::count_if(run.lines.begin(), run.lines.end(),
                                [](const std::string &l) { return l.find(": warning: ") != std::string::npos; }),
                  0)
            << Joined(run.lines);
    }
}

// The file takes every line, standard error none; at debug each frame
// names its route.
TEST_F(LogTest, TheFileReceivesTheLines) {
    const int file = memfd_create("orb-log-test", 0);  // inherited: the client opens it as its own
    ASSERT_GE(file, 0);
    server->SetComposited(true);
    Run run = Client(Frames("swap", 10, 10, 100, 80),
                     {"ORB_EGL_LOG=debug", "ORB_EGL_LOG_FILE=/proc/self/fd/" + std::to_string(file)});
    EXPECT_TRUE(Exited(run.status)) << run.status;
    EXPECT_TRUE(run.lines.empty()) << Joined(run.lines);

    std::string text(std::size_t(lseek(file, 0, SEEK_END)), '\0');
    ASSERT_EQ(pread(file, text.data(), text.size(), 0), ssize_t(text.size()));
    close(file);
    const std::vector<std::string> lines = LibraryLines(text);
    auto count = [&](const char *part) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string &l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_EQ(count("info: dri connected"), 1) << text;
    EXPECT_EQ(count("info: route window="), 1) << text;
    EXPECT_EQ(count("debug: frame window="), 3) << text;
    EXPECT_GE(count("debug: lock context="), 3) << text;
}

// The level by its name (any case); an unknown one is the default with one
// warning, and a file that cannot be opened leaves the lines on standard
// error.
TEST_F(LogTest, TheLevelChoosesWhatIsSaid) {
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> starts;
    } cases[] = {
        {{"ORB_EGL_LOG=none"}, {}},
        {{"ORB_EGL_LOG=error"}, {}},
        {{"ORB_EGL_LOG=WARNING"}, {"warning: dri drm-open failed"}},
        {{"ORB_EGL_LOG=loud"}, {"warning: ORB_EGL_LOG=loud is not a level", "warning: dri drm-open failed"}},
        {{"ORB_EGL_LOG_FILE=/proc/self/no/such/file"},
         {"error: cannot open ORB_EGL_LOG_FILE=/proc/self/no/such/file", "warning: dri drm-open failed"}},
        {{"ORB_EGL_LOG=error", "ORB_EGL_LOG_FILE=/proc/self/no/such/file"},
         {"error: cannot open ORB_EGL_LOG_FILE=/proc/self/no/such/file"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.env[0]);
        Run run = Client({"connect"}, c.env, "drm-open");
        EXPECT_TRUE(Exited(run.status)) << run.status;
        ASSERT_EQ(run.lines.size(), c.starts.size()) << Joined(run.lines);
        for (std::size_t i = 0; i < c.starts.size(); ++i)
            EXPECT_EQ(run.lines[i].rfind(kPrefix + c.starts[i], 0), 0u) << run.lines[i];
    }
}

// A file the log makes is its owner's alone: the lines may name windows,
// addresses and the X server's answers.
TEST_F(LogTest, AFileTheLogMakesIsItsOwnersAlone) {
    char dir[] = "orb-log-XXXXXX";  // in the build's folder: nothing in /tmp, even if the test is killed
    ASSERT_TRUE(mkdtemp(dir));
    const std::string file = std::string(dir) + "/new.log";
    const mode_t mask = umask(022);
    Run run = Client({"connect"}, {"ORB_EGL_LOG=info", "ORB_EGL_LOG_FILE=" + file});
    umask(mask);
    EXPECT_TRUE(Exited(run.status)) << run.status;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GT(st.st_size, 0);
    unlink(file.c_str());
    rmdir(dir);
}

// A log file that takes no line neither holds the program up nor ends it,
// and is said once on standard error at every level but none: a FIFO
// nobody reads is refused as the library loads (its open would wait for a
// reader), a full device or a FIFO whose reader has left loses the lines.
TEST_F(LogTest, ALogFileThatTakesNoLineIsSaidOnceOnStandardError) {
    char dir[] = "orb-log-XXXXXX";  // in the build's folder: nothing in /tmp, even if the test is killed
    ASSERT_TRUE(mkdtemp(dir));
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char *what;
        std::string file;
        const char *level;
        bool readerLeaves;  // a reader holds the FIFO open until the frames are out
        std::string says;   // on standard error, of the file
    } cases[] = {
        {"a FIFO nobody reads", fifo, "info", false,
         "error: cannot open ORB_EGL_LOG_FILE=" + fifo + " (no process has the FIFO open for reading)"},
        {"a FIFO nobody reads, at none", fifo, "none", false, ""},
        {"a full device", "/dev/full", "info", false,
         "error: cannot write ORB_EGL_LOG_FILE=/dev/full (No space left on device)"},
        {"a FIFO whose reader leaves", fifo, "info", true,
         "error: cannot write ORB_EGL_LOG_FILE=" + fifo + " (Broken pipe)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Close-on-exec: the client must not hold the reader's end itself.
        int reader = c.readerLeaves ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        // It has the lines made so far, and leaves before the client's last.
        auto leave = [&reader] {
            char lines[4096];
            const ssize_t n = read(reader, lines, sizeof lines);
            EXPECT_EQ(std::string(lines, std::size_t(std::max<ssize_t>(n, 0))).rfind(kPrefix, 0), 0u);
            close(std::exchange(reader, -1));
        };
        Run run = Client(Frames("swap", 10, 10, 100, 80),
                         {std::string("ORB_EGL_LOG=") + c.level, "ORB_EGL_LOG_FILE=" + c.file}, nullptr,
                         c.readerLeaves ? std::function<void()>(leave) : nullptr);
        if (reader >= 0) close(reader);
        EXPECT_TRUE(Exited(run.status)) << run.status;
        std::vector<std::string> ofFile;
        std::copy_if(run.lines.begin(), run.lines.end(), std::back_inserter(ofFile),
                     [](const std::string &l) { return l.find("ORB_EGL_LOG_FILE") != std::string::npos; });
        EXPECT_EQ(ofFile.size(), c.says.empty() ? 0u : 1u) << Joined(run.lines);
        if (!c.says.empty() && !ofFile.empty()) {
            EXPECT_EQ(ofFile[0].rfind(kPrefix + c.says, 0), 0u) << ofFile[0];
        }
    }
    unlink(fifo.c_str());
    rmdir(dir);
}

// Whether the process waits to write into a pipe nobody reads.
bool WaitsOnAFullPipe(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat"), wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string line, where;
    std::getline(stat, line);
    std::getline(wchan, where);
    const std::size_t state = line.rfind(") ");
    return state != std::string::npos && line.compare(state + 2, 1, "S") == 0 &&
           where.find("pipe_write") != std::string::npos;
}

// A log that does not take a line at once (here a pipe nobody reads) stops
// only the thread that writes it, and never while that thread holds the
// hardware lock: the X server and every other client can take the lock
// meanwhile.
TEST_F(LogTest, AFullLogPipeNeverKeepsTheLockFromOthers) {
    for (bool composited : {false, true})
        for (const char *swap : {"swap", "generic"}) {
            SCOPED_TRACE(std::string(composited ? "composited, " : "legacy, ") + swap);
            server->SetComposited(composited);
            Child child;
            Start(child, {swap, "10", "10", "100", "80", "3060c0", "1000000"}, {"ORB_EGL_LOG=debug"});
            // The client's standard error is its output pipe, which this test
            // does not read: the frames' lines fill it.
            ASSERT_GT(child.pid, 0);
            bool waits = false;
            for (int i = 0; i < 6000 && !(waits = WaitsOnAFullPipe(child.pid)); ++i) usleep(10000);
            ASSERT_TRUE(waits) << "the client never filled its pipe";
            constexpr std::uint32_t kOtherClient = 0x77;
            bool taken = false;
            for (int i = 0; i < 100 && !(taken = emudrm::TryTakeLock(kOtherClient)); ++i) usleep(10000);
            EXPECT_TRUE(taken) << "the hardware lock is held while the log waits; lock word 0x" << std::hex
                               << __atomic_load_n(static_cast<std::uint32_t *>(emudrm::SharedArea()), __ATOMIC_SEQ_CST);
            if (taken) emudrm::ReleaseLock(kOtherClient);
        }
}

}  // namespace
