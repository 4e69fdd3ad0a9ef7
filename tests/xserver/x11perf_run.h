// One run of x11perf against one display, and what it says: the rate of
// each result, or why it did not complete.  The run ends, x11perf killed,
// when it says nothing for a long time (a hang) or when Ctrl-C is noted.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace x11perf {

struct Result {
    std::string label;  // "100x100 rectangle", "Create and map subwindows (4 kids)"
    double perSecond = 0;
};

struct Outcome {
    bool completed = false;    // exited 0 with results and no X error
    bool interrupted = false;  // Ctrl-C (or SIGTERM) was noted: it was killed
    std::vector<Result> results;
    std::string problem;  // why it did not complete, in one line
};

// The results x11perf prints, "N reps @ T msec (R/sec): LABEL" a line.
std::vector<Result> Results(const std::string &output);

// The names of the tests `x11perf -help` lists ("dot", "rect1", ...), in
// its order; empty when there is no x11perf.
std::vector<std::string> ListedTests(const std::string &program);

struct Run {
    std::string program = "x11perf";  // a path, or a name on PATH
    std::string display;
    std::vector<std::string> arguments;  // "-repeat", "1", ..., "-dot"
    std::chrono::seconds silence{60};     // a run that says nothing for this long hangs
};
Outcome Execute(const Run &run);

}  // namespace x11perf
