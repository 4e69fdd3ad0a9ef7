// The DRI connection as the library's log tells it, step by step.
#pragma once

#include <string>
#include <vector>

namespace orbinfo {

// Prints each step of the connection the library's `lines` describe and
// returns 0 when it came up whole, or the exit status of the step it
// stopped at.
int ReportConnection(const std::vector<std::string> &lines);

}  // namespace orbinfo
