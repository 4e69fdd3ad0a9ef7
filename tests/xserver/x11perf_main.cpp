// orb_x11perf: x11perf's tests on the emulated X server's Xvfb itself and
// through the emulated server, side by side.  `orb_x11perf --help` says
// how to call it.
#include <csignal>
#include <cstdio>
#include <exception>
#include <regex>
#include <string>
#include <vector>

#include "command_line.h"
#include "emu_xserver.h"
#include "interruption.h"
#include "x11perf_run.h"

namespace {

// Compares x11perf's results on two displays of one XServer: its Xvfb directly, and the emulated
// server in front of it. main parses the options, arranges for signals, then hands over to Run,
// which picks the tests, starts the server and executes each test on both displays in turn. Report
// turns each pair of outcomes into a line and a count in the Tally. The tests gathered in
// failedHere then decide the exit status, unless the run was interrupted.
constexpr const char *kHelp =
    "usage: orb_x11perf [--tests REGEX] [--reps N]   (or: ./run x11perf ...)\n"
    "\n"
    "Runs each test `x11perf -help` lists (those whose name, without its\n"
    "dash, REGEX finds) as `x11perf -repeat 1 -time 1 -TEST`, first on a plain\n"
    "Xvfb (the emulated X server's own, without the proxy), then through the\n"
    "emulated X server, and prints a line a test: whether it completes on\n"
    "both, where it fails and with what error, and the rate of its first\n"
    "result on each.  --reps N runs N repetitions of each instead of\n"
    "x11perf's calibrated second: quicker, the rates less telling.\n"
    "\n"
    "Exits 0 when every test that completes on Xvfb completes through the\n"
    "emulated server too, 1 when one does not, 2 for a bad option.  Ctrl-C\n"
    "stops it cleanly: it ends what it started, prints what it ran so far\n"
    "and exits 130.\n";

struct Options {
    // "." finds any name of at least one character, so without --tests no listed test is left out.
    std::string tests = ".";
    unsigned reps = 0;  // 0: x11perf's calibration
    bool help = false;
};

Options Parse(int argc, char **argv) {
    Options o;
    cli::Arguments args(argc, argv);
    while (args.Next()) {
        if (args.Is("--tests")) {
            o.tests = args.Text("a regular expression");
            try {
                // Compiled only to try the syntax: Run builds its own regex from the text. A bad
                // pattern is thus refused as an option, before a server is started.
                std::regex check(o.tests);
            } catch (const std::regex_error &) {
                args.Refuse("a regular expression", o.tests);
            }
        } else if (args.Is("--reps")) {
            o.reps = args.Count();
        } else if (args.Is("--help") || args.Is("-h")) {
            args.Flag();
            // Parsing goes on after --help, so a bad option later on the line is still reported
            // instead of the help.
            o.help = true;
        } else {
            args.Unknown();
        }
    }
    return o;
}

// With test "dot" and reps 5 this gives -repeat 1 -time 1 -reps 5 -dot; with reps 0 the -reps pair
// is left out and x11perf calibrates itself.
std::vector<std::string> Arguments(const Options &o, const std::string &test) {
    std::vector<std::string> a = {"-repeat", "1", "-time", "1"};
    if (o.reps > 0) a.insert(a.end(), {"-reps", std::to_string(o.reps)});
    a.push_back("-" + test);
    return a;
}

std::string Rate(const x11perf::Outcome &o) {
    // A test can complete without a result, so the list is checked before front() is used.
    if (!o.completed || o.results.empty()) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.0f/s", o.results.front().perSecond);
    return text;
}

// Report raises exactly one of the four counts for each test, so they add up to the tests
// reported, and failedHere holds as many names as xvfbOnly counts.
struct Tally {
    int both = 0, bothFail = 0, xvfbOnly = 0, hereOnly = 0;
    std::vector<std::string> failedHere;
};

// One line: the test, its rate on each, what became of it.
void Report(const std::string &test, const x11perf::Outcome &xvfb, const x11perf::Outcome &here, Tally &t) {
    std::string verdict;
    if (xvfb.completed && here.completed) {
        ++t.both;
        verdict = "completes on both";
        if (xvfb.results.size() > 1) verdict += " (" + std::to_string(xvfb.results.size()) + " results, the first's rate)";
    } else if (xvfb.completed) {
        ++t.xvfbOnly;
        // Only this case makes the exit status 1; a test that also fails on plain Xvfb isn't held
        // against the emulated server.
        t.failedHere.push_back(test);
        verdict = "FAILS HERE: " + here.problem;
    } else if (here.completed) {
        ++t.hereOnly;
        verdict = "fails on Xvfb only: " + xvfb.problem;
    } else {
        ++t.bothFail;
        // Only Xvfb's problem is printed, even if the test failed differently through the emulated
        // server.
        verdict = "fails on both: " + xvfb.problem;
    }
    std::printf("%-18s %14s %14s  %s\n", test.c_str(), Rate(xvfb).c_str(), Rate(here).c_str(), verdict.c_str());
}

int Run(const Options &o) {
    const std::regex wanted(o.tests);
    std::vector<std::string> tests;
    // regex_search accepts a match anywhere in the name: "rect" also finds "rect10", while
    // "^rect10$" finds just that one.
    for (const std::string &t : x11perf::ListedTests("x11perf"))
        if (std::regex_search(t, wanted)) tests.push_back(t);
    if (tests.empty()) {
        std::fprintf(stderr, "orb_x11perf: no test of x11perf -help matches '%s' (is x11perf installed?)\n",
                     o.tests.c_str());
        return 1;
    }
    emux::Config config;
    config.screens = {emux::ScreenConfig{1280, 1024, 24}};
    // One server serves the whole run and lives until Run returns, so both displays stay up
    // between tests.
    emux::XServer server(config);
    std::printf("%zu tests, x11perf %s on %s (plain Xvfb) and %s (the emulated X server)\n", tests.size(),
                o.reps ? ("-reps " + std::to_string(o.reps)).c_str() : "-repeat 1 -time 1",
                server.XvfbDisplayName().c_str(), server.DisplayName().c_str());
    std::printf("%-18s %14s %14s\n", "test", "Xvfb", "here");
    Tally t;
    std::size_t done = 0;
    for (const std::string &test : tests) {
        const x11perf::Outcome xvfb = x11perf::Execute({"x11perf", server.XvfbDisplayName(), Arguments(o, test)});
        // Leaving before Report keeps a half-run pair out of the counts, so `done` covers only
        // tests executed on both displays.
        if (xvfb.interrupted) break;
        const x11perf::Outcome here = x11perf::Execute({"x11perf", server.DisplayName(), Arguments(o, test)});
        if (here.interrupted) break;
        Report(test, xvfb, here, t);
        ++done;
    }
    std::printf("%zu of %zu tests: %d complete on both, %d fail here, %d fail on both, %d fail on Xvfb only\n", done,
                tests.size(), t.both, t.xvfbOnly, t.bothFail, t.hereOnly);
    if (!t.failedHere.empty()) {
        std::string names;
        for (const std::string &n : t.failedHere) names += " " + n;
        std::printf("complete on Xvfb but not here:%s\n", names.c_str());
    }
    // Checked after the summary, so an interrupted run still prints its counts, and its status
    // takes precedence over that of failed tests.
    if (cli::Interrupted()) {
        std::printf("stopped by Ctrl-C\n");
        return cli::InterruptedStatus();
    }
    return t.failedHere.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // a log or a pipe sees each line as it comes
    Options o;
    try {
        o = Parse(argc, argv);
    } catch (const cli::UsageError &e) {
        std::fprintf(stderr, "orb_x11perf: %s\n(orb_x11perf --help lists the options)\n", e.what());
        return cli::kUsageStatus;
    }
    if (o.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // Ctrl-C (or SIGTERM) ends the run under way, x11perf killed, before
    // the summary; the emulated X server's threads never see it.
    cli::NoteSignalsOnTheirOwnThread({SIGINT, SIGTERM, SIGHUP});
    try {
        return Run(o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "orb_x11perf: %s\n", e.what());
    }
    return 1;
}
