// What the comparison measures of one way of presenting frames, per frame.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace bench {

struct Figures {
    std::string name;    // "legacy", ..., "peer"
    int width = 0, height = 0;
    bool peer = false;
    std::string failure;  // why nothing was measured, or empty

    double requests = 0, roundTrips = 0, bytes = 0;  // X traffic, through the emulated server's proxy
    double fps = 0;
    std::optional<double> syscalls;                   // of the presenting thread (strace)
    std::map<std::string, double> syscallsByName;
    // Instructions (callgrind), with valgrind, of the presenting thread: the
    // backend's own code, the emulated platform's (software HAL, DRM device,
    // the program's frame loop) and the libraries' (C library, Xlib, xcb).
    std::optional<double> backendInstructions, platformInstructions, libraryInstructions;
    // The legacy and fallback paths' CPU copy (the backend's own
    // instructions and the memcpy it calls) over memcpy of the same rows.
    std::optional<double> copyRatio;
};

// How many frames each measurement presents.
struct RunLengths {
    unsigned timed = 300;     // frames per second and X traffic
    unsigned traced = 100;    // system calls, under strace
    unsigned counted = 20;    // instructions, under callgrind
};

}  // namespace bench
