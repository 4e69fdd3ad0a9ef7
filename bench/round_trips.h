// Round trips one at a time, as `x11perf -pointer` times them (QueryPointer
// and its reply), on the emulated X server's Xvfb itself and through the
// server: what its proxy adds to every request that waits for an answer.
#pragma once

#include <string>

#include "emu_xserver.h"

namespace bench {

// Round trips per second on `display`: the best of a few short runs; 0
// when it cannot be reached.
double RoundTripsPerSecond(const std::string &display);

// The two figures and their ratio, as lines of the comparison's table.
std::string RoundTripTable(const emux::XServer &server);

}  // namespace bench
