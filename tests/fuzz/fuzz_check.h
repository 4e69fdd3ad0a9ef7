// How the reply fuzzer reports a fault: a message naming the call, then
// abort(), which libFuzzer takes as a crash and keeps the input of.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzzreply {

inline const char *currentCall = "set-up";

// Written straight to the descriptor: standard error's stream may be
// captured while a call runs.
[[noreturn]] inline void Fail(const char *what) {
    dprintf(STDERR_FILENO, "\nreply fuzzer: %s: %s\n", currentCall, what);
    std::abort();
}

inline void Expect(bool holds, const char *what) {
    if (!holds) Fail(what);
}

}  // namespace fuzzreply
