/*
 * Turns the outcomes of a test set, run through several routes, into the texts of a report, and
 * reads the list of differences already explained. MakeReport walks the tests once, compares each
 * route's outcome with that of runs[0], and fills the tab-separated lines, the grouped
 * differences, the regressions and the counts that Row then prints. Outcomes are found by the
 * test's position, so runs must not be empty and each run needs one outcome per test, in the order
 * of tests.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace piglit {
namespace {

bool Passed(const Outcome &o) { return o.result == "pass"; }

// One line of the table; its column widths must match those of the heading in MakeReport. For a
// baseline run the differ, presented and frames columns stay blank.
std::string Row(const RouteRun &run, std::size_t differ) {
    int pass = 0, fail = 0, skip = 0, crash = 0, timeout = 0, presented = 0, right = 0, wrong = 0, unjudged = 0;
    for (const Outcome &o : run.outcomes) {
        pass += o.result == "pass";
        // A warning counts as a failure, and below an empty result counts as a crash.
        fail += o.result == "fail" || o.result == "warn";
        skip += o.result == "skip";
        crash += o.result == "crash" || o.result.empty();
        timeout += o.result == "timeout";
        // Counts tests, not frames: a test with 3 frames right and 1 wrong adds 1 here and 4 to
        // the sums below.
        presented += o.right + o.wrong + o.unjudged > 0;
        right += o.right, wrong += o.wrong, unjudged += o.unjudged;
    }
    char line[256];
    if (run.route->baseline)
        std::snprintf(line, sizeof line, "%-18s %5d %5d %5d %6d %8d %7s %10s %23s %7.1f\n", run.route->name.c_str(),
                      pass, fail, skip, crash, timeout, "", "", "", run.seconds);
    else
        std::snprintf(line, sizeof line, "%-18s %5d %5d %5d %6d %8d %7zu %10d %7d/%7d/%7d %7.1f\n",
                      run.route->name.c_str(), pass, fail, skip, crash, timeout, differ, presented, right, wrong,
                      unjudged, run.seconds);
    return line;
}

}  // namespace

Known ReadKnown(const std::string &file) {
    Known known;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string route, test, reason;
        // The reason is the rest of the line, tabs included. A line with fewer than three fields,
        // or with nothing after the second tab, is skipped.
        if (std::getline(fields, route, '\t') && std::getline(fields, test, '\t') && std::getline(fields, reason))
            known[{route, test}] = reason;
    }
    return known;
}

Report MakeReport(const std::string &set, const std::vector<Test> &tests, const std::vector<RouteRun> &runs,
                  const Known &known) {
    Report r;
    std::ostringstream table, differences, tsv;
    tsv << "test\troute\tresult\tframes right\tframes wrong\tframes not judged\tseconds\twhy\n";
    const RouteRun &base = runs.front();
    char head[256];
    std::snprintf(head, sizeof head, "%-18s %5s %5s %5s %6s %8s %7s %10s %23s %7s\n", "route", "pass", "fail", "skip",
                  "crash", "timeout", "differ", "presented", "frames right/wrong/not", "seconds");
    table << "piglit, set " << set << " (" << SetHow(set) << "): " << tests.size() << " tests\n" << head;
    std::vector<std::size_t> differ(runs.size());
    for (std::size_t i = 0; i < tests.size(); ++i) {
        const Outcome &b = base.outcomes[i];
        // The routes that differ, grouped by what they came to and why.
        std::vector<std::pair<std::string, std::string>> groups;  // (outcome: why, routes)
        std::string regressed;                                    // the routes it passes on the baseline and not through
        for (std::size_t at = 0; at < runs.size(); ++at) {
            const Outcome &o = runs[at].outcomes[i];
            const std::string &route = runs[at].route->name;
            tsv << tests[i].name << "\t" << route << "\t" << (o.result.empty() ? "not run" : o.result) << "\t"
                << o.right << "\t" << o.wrong << "\t" << o.unjudged << "\t" << o.seconds << "\t" << o.why << "\n";
            // Only the result is compared, so two passes with different frame counts are no
            // difference. The tab-separated line is written before this, for equal outcomes too.
            if (at == 0 || o.result == b.result) continue;
            ++differ[at];
            // An entry for this very route wins over one for every route.
            auto k = known.find({route, Command(tests[i])});
            if (k == known.end()) k = known.find({"*", Command(tests[i])});
            // This text is the group's key: routes share a line only when result, why and known
            // reason all agree.
            const std::string what = (o.result.empty() ? "not run" : o.result) + (o.why.empty() ? "" : ": " + o.why) +
                                     (k != known.end() ? " [known: " + k->second + "]" : "");
            auto g = std::find_if(groups.begin(), groups.end(), [&](const auto &p) { return p.first == what; });
            if (g == groups.end()) groups.push_back({what, route});
            else g->second += ", " + route;
            // A known difference is still counted and listed, but it is no regression.
            if (Passed(b) && k == known.end()) regressed += (regressed.empty() ? "" : ", ") + route;
        }
        if (!regressed.empty()) r.regressions.push_back(tests[i].name + " (" + regressed + ")");
        if (groups.empty()) continue;
        differences << "  " << tests[i].name << ": " << b.result << " on the baseline\n";
        for (const auto &[what, routes] : groups) differences << "    " << routes << ": " << what << "\n";
    }
    for (std::size_t at = 0; at < runs.size(); ++at) table << Row(runs[at], differ[at]);
    table << "(presented: tests with a frame judged; crash counts tests that ended without a result)\n";
    r.table = table.str();
    r.differences = differences.str();
    r.tsv = tsv.str();
    return r;
}

}  // namespace piglit
