// What a piglit test's run came to, read from what it printed and how it
// ended: piglit's own result line, and the frame checker's verdicts.
#pragma once

#include <string>

namespace piglit {

struct Outcome {
    std::string result;  // pass, fail, warn, skip, crash or timeout
    int right = 0, wrong = 0, unjudged = 0;  // the checker's verdicts on its frames
    std::string why;     // the line that explains a result other than pass
    double seconds = 0;  // how long it ran (not in the protocol: the runner times it)
};

// `output`: its standard output and error together; `status`: its exit
// status (128 + a signal); `timedOut`: killed at its time limit.
Outcome Judge(const std::string &output, int status, bool timedOut);

// One line of the runner's protocol, and back ("\t" between the fields).
std::string Encode(const Outcome &o);
Outcome Decode(const std::string &fields);

}  // namespace piglit
