// ./run and the programs it runs refuse an option they do not take, or a
// value that is not what the option takes, at once: exit status 2 and a
// line that names the option, within a second, nothing installed, built
// or started.  Every program they might start is one of the stand-ins put
// first on PATH here, which note that they were started.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "command_output.h"

namespace {

namespace fs = std::filesystem;

// A folder of stand-ins for what installing, building or starting would
// run: each writes its name to `started` and fails.
class StandIns {
public:
    // Writes one small shell script for each name. The script for make, for instance, appends the
    // line "make" to the file `started` and exits with 1, so a caller that did start it sees a
    // failure and nothing real is done.
    StandIns() {
        char dir[] = "orb-standins-XXXXXX";  // in the build's folder: nothing in /tmp, even if the test is killed
        // mkdtemp fills in the X's of `dir` in place and makes the folder below the working
        // folder. The path is made absolute because it goes into PATH and into the scripts, which
        // must still find it if the program under test changes its working folder.
        if (mkdtemp(dir)) dir_ = fs::absolute(dir).string();
        for (const char *name : {"apt-get", "sudo", "dpkg", "dpkg-query", "cmake", "ctest", "cpack", "make",
                                 "clang", "lintian", "Xvfb", "x11perf", "valgrind", "strace", "gnuplot"}) {
            const fs::path file = fs::path(dir_) / name;
            // The stream is a temporary, so the script is flushed and closed at the end of this
            // statement, before anything can run it. The >> keeps the names of several starts, and
            // the quotes let the folder's path hold spaces.
            std::ofstream(file) << "#!/bin/sh\necho " << name << " >>'" << Started() << "'\nexit 1\n";
            // A file made by ofstream has no execute bit, and a PATH search would pass over it and
            // go on to the real program.
            chmod(file.c_str(), 0755);
        }
    }
    // With an error_code, remove_all reports a failure there instead of throwing a filesystem
    // error, which would end the test program if it left a destructor.
    ~StandIns() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string Path() const {
        const char *path = std::getenv("PATH");
        return "PATH=" + dir_ + ":" + (path ? path : "/usr/bin:/bin");
    }
    // What was started, one name a line.
    std::string WhatStarted() const {
        std::ifstream in(Started());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    // Both the scripts, which have this path written into them, and WhatStarted() use it, so dir_
    // must be set before the first script is written.
    std::string Started() const { return dir_ + "/started"; }
    std::string dir_;
};

struct Program {
    std::string path;
    bool emulated;  // an object of the build (run under the cross build's emulator), or a script
};

// The programs by the name the cases give them; those this build has.
std::map<std::string, Program> Programs() {
    // These two are in every build; the others are added only where the build defines their macro,
    // which holds the program's path.
    std::map<std::string, Program> p = {{"run", {ORB_RUN, false}}, {"orb_soak", {ORB_SOAK, true}}};
#ifdef ORB_DEMO
    p["orb_demo"] = {ORB_DEMO, true};
#endif
#ifdef ORB_COMPARE
    p["orb_compare"] = {ORB_COMPARE, true};
#endif
#ifdef ORB_BENCH
    p["orb_bench"] = {ORB_BENCH, true};
#endif
#ifdef ORB_X11PERF
    p["orb_x11perf"] = {ORB_X11PERF, true};
#endif
#ifdef ORB_PIGLIT
    p["orb_piglit"] = {ORB_PIGLIT, true};
#endif
    return p;
}

// One command line that must be refused. It is plain data, so a new case needs only a new row in
// the table.
struct Case {
    // A key of the map that Programs() returns; a name missing there makes the test skip the case
    // without a failure.
    const char *program;
    std::vector<std::string> args;
    // Looked for anywhere in the output, so it may stop short of the full message where the rest
    // does not matter.
    const char *said;  // part of what it must say: the option and what it takes
};

// The values sit at the edges of what is taken: 18446744073709551616 is 2 to the 64th, one more
// than the largest seed, and 0 is one below a range that starts at 1. Values come both as
// "--seconds 5x" and as "--seconds=0". Some rows give a well-formed value that is wrong only in
// its setting, such as 900x700 on a screen of 800x600.
const Case kCases[] = {
    {"run", {}, "usage: ./run COMMAND"},
    {"run", {"tset"}, "unknown command 'tset'"},
    {"run", {"build", "--fast"}, "unknown option '--fast'"},
    {"run", {"test", "native"}, "unknown option 'native'"},
    {"run", {"package", "--arch=armhf"}, "unknown option '--arch=armhf'"},
    {"run", {"fuzz", "--seconds", "abc"}, "--seconds takes a whole number from 1 to 1000000, not 'abc'"},
    {"run", {"fuzz", "--seconds", "-1"}, "--seconds takes a whole number from 1 to 1000000, not '-1'"},
    {"run", {"fuzz", "--seconds"}, "--seconds needs a whole number"},
    {"run", {"fuzz", "--minutes", "1"}, "unknown option '--minutes'"},
    {"run", {"soak", "--seconds", "abc"}, "--seconds takes a whole number from 1 to 1000000, not 'abc'"},
    {"run", {"soak", "--seconds", "5x"}, "--seconds takes a whole number from 1 to 1000000, not '5x'"},
    {"run", {"soak", "--seconds", "-1"}, "--seconds takes a whole number from 1 to 1000000, not '-1'"},
    {"run", {"soak", "--seconds=0"}, "--seconds takes a whole number from 1 to 1000000, not '0'"},
    {"run", {"soak", "--seed", "abc"}, "--seed takes a whole number from 0 to 18446744073709551615, not 'abc'"},
    {"run", {"soak", "--seed", "18446744073709551616"}, "--seed takes a whole number from 0"},
    {"run", {"soak", "--steps", "0"}, "--steps takes a whole number from 1 to 1000000, not '0'"},
    {"run", {"soak", "-v=1"}, "unknown option '-v=1'"},
    {"run", {"soak", "--load", "many"}, "--load takes a whole number from 1 to 1000, not 'many'"},
    {"run", {"demo", "--neighbours=openbox"}, "--neighbours takes no value, not 'openbox'"},
    {"run", {"info", "--present", "0"}, "--present takes a whole number from 1 to 100000, not '0'"},
    {"run", {"info", "--size", "640"}, "--size takes WIDTHxHEIGHT"},
    {"run", {"info", "--screens"}, "unknown option '--screens'"},
    {"run", {"demo", "--frames", "0"}, "--frames takes a whole number from 1 to 1000000, not '0'"},
    {"run", {"demo", "--size", "0x0"}, "--size takes WIDTHxHEIGHT, each a whole number from 1 to 4096, not '0x0'"},
    {"run", {"demo", "--screen", "800"}, "--screen takes WIDTHxHEIGHT"},
    {"run", {"demo", "--path", "legacy,swap"}, "--path takes a comma list of legacy, direct, fallback"},
    {"run", {"demo", "--out="}, "--out takes a folder, not ''"},
    {"run", {"demo", "--help=yes"}, "--help takes no value, not 'yes'"},
    {"run", {"bench", "--frames", "many"}, "--frames takes a whole number from 1 to 1000000, not 'many'"},
    {"run", {"bench", "--size", "0x0"}, "--size takes WIDTHxHEIGHT"},
    {"run", {"bench", "--size", "320x240"}, "--size goes with --instructions PATH only"},
    {"run", {"bench", "--instructions", "swap", "--size", "8x8"}, "--instructions takes a path"},
    {"run", {"bench", "--no-instructions=1"}, "--no-instructions takes no value"},
    {"run", {"bench", "--micro", "--benchmark_repetitions=abc"}, "--benchmark_repetitions takes a whole number"},
    {"run", {"bench", "--micro", "--benchmark_min_time=-1"}, "--benchmark_min_time takes a number of seconds above 0"},
    {"run", {"bench", "--micro", "--benchmark_format=xml"}, "--benchmark_format takes console, json or csv"},
    {"run", {"bench", "--micro", "--frames", "3"}, "unknown option '--frames'"},
    {"run", {"x11perf", "--reps", "0"}, "--reps takes a whole number from 1 to 1000000, not '0'"},
    {"run", {"x11perf", "--tests"}, "--tests needs a regular expression"},
    {"run", {"x11perf", "--all"}, "unknown option '--all'"},
    {"orb_soak", {"--seconds", "abc"}, "--seconds takes a whole number from 1 to 1000000, not 'abc'"},
    {"orb_soak", {"--seconds", "5x"}, "--seconds takes a whole number from 1 to 1000000, not '5x'"},
    {"orb_soak", {"--seconds", "-1"}, "--seconds takes a whole number from 1 to 1000000, not '-1'"},
    {"orb_soak", {"--seed", "abc"}, "--seed takes a whole number from 0 to 18446744073709551615, not 'abc'"},
    {"orb_soak", {"--steps"}, "--steps needs a whole number"},
    {"orb_soak", {"--minutes", "2"}, "unknown option '--minutes'"},
    {"orb_soak", {"--load", "0"}, "--load takes a whole number from 1 to 1000, not '0'"},
    {"orb_demo", {"--frames", "abc"}, "--frames takes a whole number from 1 to 1000000, not 'abc'"},
    {"orb_demo", {"--size", "320x0"}, "--size takes WIDTHxHEIGHT, each a whole number from 1 to 4096, not '320x0'"},
    {"orb_demo", {"--size", "900x700"}, "--size 900x700 does not fit inside the screen of 800x600"},
    {"orb_demo", {"--path=legacy,"}, "--path takes a comma list"},
    {"orb_demo", {"--out", ""}, "--out takes a folder, not ''"},
    {"orb_demo", {"--colour"}, "unknown option '--colour'"},
    {"orb_compare", {"--frames", "0"}, "--frames takes a whole number from 1 to 1000000, not '0'"},
    {"orb_compare", {"--size", "0x0"}, "--size takes WIDTHxHEIGHT"},
    {"orb_compare", {"--size", "320x240"}, "--size goes with --instructions PATH only"},
    {"orb_compare", {"--instructions", "peer"}, "--instructions takes a path"},
    {"orb_compare", {"--out"}, "--out needs a folder"},
    {"orb_x11perf", {"--reps", "many"}, "--reps takes a whole number from 1 to 1000000, not 'many'"},
    {"orb_x11perf", {"--tests", "(unclosed"}, "--tests takes a regular expression, not '(unclosed'"},
    {"run", {"piglit", "--set", "gl"}, "--set takes egl, gles, window, short or all, not 'gl'"},
    {"run", {"piglit", "--route", "baseline"}, "--route takes sync, generic, legacy-sync, legacy-generic"},
    {"run", {"app", "--armhf=yes", "--", "es2gears_x11"}, "--armhf takes no value, not 'yes'"},
    {"run", {"piglit", "--timeout", "0"}, "--timeout takes a whole number of seconds from 1 to 3600, not '0'"},
    {"orb_piglit", {"--route", "direct"}, "--route takes one of sync, generic, legacy-sync, legacy-generic"},
    {"orb_piglit", {"--jobs", "0"}, "--jobs takes a whole number from 1 to 1000, not '0'"},
    {"orb_piglit", {"--fbo"}, "unknown option '--fbo'"},
    {"orb_x11perf", {"--time", "1"}, "unknown option '--time'"},
    {"orb_bench", {"--benchmark_repetitions=-2"}, "--benchmark_repetitions takes a whole number from 1"},
    {"orb_bench", {"--benchmark_min_time=abc"}, "--benchmark_min_time takes a number of seconds above 0"},
    {"orb_bench", {"--benchmark_list_tests=maybe"}, "--benchmark_list_tests takes true or false, not 'maybe'"},
    {"orb_bench", {"--benchmark_time_unit=h"}, "--benchmark_time_unit takes ns, us, ms or s, not 'h'"},
    {"orb_bench", {"--benchmark_perf_counters=CYCLES"}, "unknown option '--benchmark_perf_counters=CYCLES'"},
};

TEST(CommandOptions, ABadOptionIsRefusedAtOnceWithStatusTwoAndItsName) {
    const auto programs = Programs();
    // An empty string means that the programs run directly, and then the tighter limit below
    // holds.
    const std::string emulator = ORB_TEST_EMULATOR;
    // The cross build's emulator takes a moment of its own to start a program.
    const double limit = emulator.empty() ? 1.0 : 10.0;
    for (const Case &c : kCases) {
        auto program = programs.find(c.program);
        if (program == programs.end()) continue;  // a program this build does not have
        // Quoting each argument keeps an empty one visible in a failure: orb_demo '--out' ''.
        std::string line = c.program;
        for (const auto &a : c.args) line += " '" + a + "'";
        SCOPED_TRACE(line);
        // A new folder for each case, so a name noted in one cannot fail the next. It is declared
        // before `child` and so destroyed after it: a child that is still running is dealt with
        // before its PATH folder goes.
        StandIns standIns;
        Child child;
        std::vector<std::string> args = {program->second.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The emulator is passed only for a built program; the run script gets an empty string
        // even in a cross build.
        Spawn(child, args, {standIns.Path()}, false, program->second.emulated ? emulator : "", true);
        // Without a child there is nothing to read, so this ends the whole test, the remaining
        // cases included.
        ASSERT_GT(child.pid, 0);
        // The 30 seconds only bound a program that hangs. They are well above `limit`, so one that
        // refuses too slowly, say after 3 seconds, still ends by itself and is reported with its
        // status and output.
        const Ending e = ReadToTheEnd(child, 30);
        // This also fails if the time ran out, as ExitedWith() wants `ended` set; the wait status
        // shown is then -1.
        EXPECT_TRUE(ExitedWith(e, 2)) << "wait status " << e.status << ":\n" << e.output;
        EXPECT_NE(e.output.find(c.said), std::string::npos) << e.output;
        // The clock starts in ReadToTheEnd(), after Spawn() has returned, and stops once the child
        // has been waited for.
        EXPECT_LT(e.seconds, limit) << "not at once";
        // Read after the child's output has ended; if it is not empty, the failure shows the names
        // of the commands that were started.
        EXPECT_EQ(standIns.WhatStarted(), "") << "started before it refused";
    }
}

}  // namespace
