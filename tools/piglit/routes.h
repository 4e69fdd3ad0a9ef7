// The routes a piglit test runs through: each route of `./run app` (the
// emulated EGL library presenting through the backend, every frame judged
// on the screen), and the baseline, Mesa's own X11 EGL platform on a plain
// Xvfb, against which they are read.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace piglit {

struct Route {
    std::string name;
    std::string how;                                        // the table's explanation
    std::vector<std::string> launcher;                      // orb_info_launcher's options
    std::vector<std::pair<std::string, std::string>> env;  // set for the tests
    bool baseline = false;
    bool byDefault = true;                                  // run unless --route chooses
};

const std::vector<Route> &Routes();
const Route &Baseline();
// The route of that name, or nullptr.
const Route *FindRoute(const std::string &name);

}  // namespace piglit
