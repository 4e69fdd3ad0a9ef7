// The runner's report of a set: a table of outcomes per route, the tests
// whose outcome differs from the baseline's with the line that says why,
// and the tests that pass on the baseline and not through a route
// (those named in the known differences apart).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "outcome.h"
#include "routes.h"
#include "tests.h"

namespace piglit {

struct RouteRun {
    const Route *route;
    std::vector<Outcome> outcomes;  // one per test; result "" when it did not run
    double seconds = 0;             // from the set's start to the route's last test
};

// Known differences: (route or "*" for every route, the test's command) to
// the reason, of the backend's design.
using Known = std::map<std::pair<std::string, std::string>, std::string>;
Known ReadKnown(const std::string &file);

struct Report {
    std::string table, differences;
    std::vector<std::string> regressions;  // "TEST (ROUTE, ...)", not known
    std::string tsv;                       // a line per test and route
};

// runs[0] is the baseline's.
Report MakeReport(const std::string &set, const std::vector<Test> &tests, const std::vector<RouteRun> &runs,
                  const Known &known);

}  // namespace piglit
