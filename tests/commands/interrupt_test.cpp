// Ctrl-C stops the demo, the soak, the reply fuzzer, the x11perf
// comparison and the piglit runner cleanly: each says what it did so far, exits with 130 as a
// program that SIGINT stopped, and leaves no process it started running and
// no screen folder in /tmp.  The signal goes to the program's whole process
// group, as a terminal sends it to its foreground job.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "command_output.h"
#include "process_tree.h"

namespace {

namespace fs = std::filesystem;

// A folder of the test's own, removed at its end; in the working folder
// (the build's), so that a test killed on the way leaves nothing in /tmp.
struct TemporaryFolder {
    std::string path;
    TemporaryFolder() {
        char dir[] = "orb-interrupt-XXXXXX";
        if (mkdtemp(dir)) path = fs::absolute(dir).string();
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// What runs below a program at the moment it is stopped, to be found gone
// once it has ended.
struct Started {
    std::vector<pid_t> processes;
    std::vector<std::string> screenFolders;  // of the Xvfbs among them

    explicit Started(pid_t program) : processes(Descendants(program)) {
        for (pid_t p : processes)
            if (auto stat = Stat(p); stat && stat->comm == "Xvfb") screenFolders.push_back(ScreenFolderOf(p));
    }
    // Each ends within seconds of the program (a helper may still be
    // ending Xvfb as the program exits).
    void ExpectAllGone(const OrphansComeHere &orphans) const {
        for (pid_t p : processes) EXPECT_TRUE(Ends(p)) << "process " << p << " still runs";
        std::vector<pid_t> left = orphans.StillRunning();
        for (int wait = 0; wait < 1000 && !left.empty(); ++wait, usleep(10000)) left = orphans.StillRunning();
        EXPECT_TRUE(left.empty()) << "a process it started still runs: " << left.front();
        for (const auto &folder : screenFolders) EXPECT_FALSE(!folder.empty() && fs::exists(folder)) << folder;
    }
};

// Sends Ctrl-C to `program` and reads the rest of what it says after
// `sofar`: it must exit with 130, and everything it started must end.
// (A cross build may have none of the programs below.)
[[maybe_unused]] std::string StopWithCtrlC(Child &program, std::string sofar, const OrphansComeHere &orphans) {
    const Started started(program.pid);
    kill(-program.pid, SIGINT);
    const Ending e = ReadToTheEnd(program, 120);
    sofar += e.output;
    EXPECT_TRUE(ExitedWith(e, 130)) << "wait status " << e.status << ":\n" << sofar;
    started.ExpectAllGone(orphans);
    return sofar;
}

#ifdef ORB_DEMO
TEST(Interrupt, CtrlCStopsTheDemoWithItsSummaryAndStatus130) {
    OrphansComeHere orphans;
    TemporaryFolder out;
    const char *libraryPath = std::getenv("LD_LIBRARY_PATH");
    const std::string env = std::string("LD_LIBRARY_PATH=") + ORB_DEMO_EGL_DIR + (libraryPath ? ":" : "") +
                            (libraryPath ? libraryPath : "");
    Child demo;
    Spawn(demo, {ORB_DEMO, "--path", "legacy,generic", "--frames", "200000", "--out", out.path}, {env}, true,
          ORB_TEST_EMULATOR);
    ASSERT_GT(demo.pid, 0);
    const std::string sofar = ReadUntilLine(demo.out, "emulated X server");  // it presents from now on
    const std::string output = StopWithCtrlC(demo, sofar, orphans);
    EXPECT_NE(output.find("legacy     stopped by a termination signal"), std::string::npos) << output;
    EXPECT_NE(output.find("1 passed, 0 failed, the rest skipped"), std::string::npos) << output;
}
#endif

// Stopped while its client processes present, the soak ends them with its
// round's checks and prints its summary of the seeds and processes run.
TEST(Interrupt, CtrlCStopsTheSoakWithItsSummaryAndStatus130) {
    OrphansComeHere orphans;
    Child soak;
    Spawn(soak, {ORB_SOAK, "--seconds", "12"}, {}, true, ORB_TEST_EMULATOR);
    ASSERT_GT(soak.pid, 0);
    const std::string sofar = ReadUntilLine(soak.out, "sequences:");
    ASSERT_NE(sofar.find("sequences:"), std::string::npos) << sofar;
    sleep(1);  // its clients present by now
    const std::string output = StopWithCtrlC(soak, sofar, orphans);
    EXPECT_NE(output.find("processes (legacy windows): "), std::string::npos) << output;
    EXPECT_EQ(output.find("processes (composited windows): "), std::string::npos) << output;
    EXPECT_NE(output.find("passed, 0 failed\n"), std::string::npos) << output;
    EXPECT_NE(output.find("stopped by Ctrl-C after"), std::string::npos) << output;
}

#ifdef ORB_X11PERF
// Stopped while x11perf runs a test, the comparison ends it and its X
// servers and prints its summary of the tests run so far.
TEST(Interrupt, CtrlCStopsTheX11perfComparisonWithItsSummaryAndStatus130) {
    OrphansComeHere orphans;
    Child comparison;
    Spawn(comparison, {ORB_X11PERF, "--tests", "^(noop|pointer|prop)$"}, {}, true, ORB_TEST_EMULATOR);
    ASSERT_GT(comparison.pid, 0);
    const std::string sofar = ReadUntilLine(comparison.out, "test ");  // x11perf runs from now on
    ASSERT_NE(sofar.find("test "), std::string::npos) << sofar;
    sleep(1);
    const std::string output = StopWithCtrlC(comparison, sofar, orphans);
    EXPECT_NE(output.find("of 3 tests: "), std::string::npos) << output;
    EXPECT_NE(output.find("stopped by Ctrl-C"), std::string::npos) << output;
}
#endif

#ifdef ORB_PIGLIT
// Stopped while piglit's tests run on the X servers of every route, the
// runner ends them, their tests and their servers, and prints its tables
// of the tests run so far.
TEST(Interrupt, CtrlCStopsThePiglitRunnerWithItsTablesAndStatus130) {
    OrphansComeHere orphans;
    TemporaryFolder out;
    Child runner;
    Spawn(runner, {ORB_PIGLIT, "--set", "gles", "--jobs", "5", "--out", out.path}, {}, true, "");
    ASSERT_GT(runner.pid, 0);
    const std::string sofar = ReadUntilLine(runner.out, "== piglit gles");  // the tests run from now on
    ASSERT_NE(sofar.find("== piglit gles"), std::string::npos) << sofar;
    sleep(2);
    const std::string output = StopWithCtrlC(runner, sofar, orphans);
    EXPECT_NE(output.find("legacy-generic "), std::string::npos) << output;
    EXPECT_NE(output.find("stopped by Ctrl-C"), std::string::npos) << output;
}
#endif

#ifdef ORB_REPLY_FUZZER
std::string Read(const std::string &file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Interrupt, CtrlCStopsTheReplyFuzzerWithItsFiguresAndStatus130) {
    OrphansComeHere orphans;
    TemporaryFolder work;
    Child fuzz;
    Spawn(fuzz, {ORB_RUN_FUZZER, ORB_REPLY_FUZZER, "300", work.path, "verbose"}, {}, true, "", true);
    ASSERT_GT(fuzz.pid, 0);
    ASSERT_GT(DescendantNamed(fuzz.pid, "Xvfb"), 0);
    for (int wait = 0; wait < 1000 && Read(work.path + "/fuzz.log").find("INITED") == std::string::npos; ++wait)
        usleep(10000);
    const std::string output = StopWithCtrlC(fuzz, "", orphans);
    EXPECT_NE(output.find("stat::number_of_executed_units:"), std::string::npos) << output;
    EXPECT_NE(output.find("reply fuzzer: stopped by Ctrl-C after "), std::string::npos) << output;
}
#endif

}  // namespace
