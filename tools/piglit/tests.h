// piglit's tests, as its own profiles list them (`piglit print-cmd`), in
// the sets this runner knows: each with the command that runs it in its
// window (`-auto`, never `-fbo`).
#pragma once

#include <string>
#include <vector>

namespace piglit {

struct Test {
    std::string name;               // piglit's
    std::vector<std::string> argv;  // argv[0] a path
};

// The program's name and its arguments but -auto (a file by its name),
// e.g. "egl-query-surface --bad-attr": how the short set and the known
// differences name a test.
std::string Command(const Test &t);

// The sets, in the order `all` runs them; `short` is the list ./run test runs.
const std::vector<std::string> &SetNames();
std::string SetHow(const std::string &set);

// The tests of one set; throws std::runtime_error when piglit cannot list them.
std::vector<Test> SetTests(const std::string &set);

}  // namespace piglit
