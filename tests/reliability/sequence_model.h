// Random call sequences against the backend, checked against a model of
// what each call may answer and leave behind.  A run is fixed by its seed:
// a failing seed replays exactly.
#pragma once

#include <cstdint>
#include <string>

#include "emu_xserver.h"

namespace reliability {

struct SequenceOptions {
    std::uint64_t seed = 1;
    // Calls before the teardown: `steps` of them, or as many as `seconds`
    // allow, whichever ends first; 0 sets no limit of its kind (not both).
    int steps = 300;
    double seconds = 0;
    bool composited = true;  // windows with video memory of their own, or legacy ones
    bool verbose = false;    // print every call
};

struct SequenceResult {
    bool ok = true;
    std::string failure;  // the step, the call and what did not hold
    int steps = 0;
    bool cutByTime = false;  // `seconds` ended the calls, after `steps` of them
    int swaps = 0, framesChecked = 0, genericSwaps = 0, displayCycles = 0, pixmapMaps = 0;
};

// Drives the exported operations over two displays, four windows (one of
// the screen's size) moved, resized, restacked, mapped and unmapped by a
// second X client, three contexts and a few pixmaps, then tears everything
// down.  `server` is fresh or reset; it must have a 320x240 screen.
SequenceResult RunSequence(emux::XServer &server, const SequenceOptions &options);

}  // namespace reliability
