// The demo's command line.
#pragma once

#include <string>
#include <vector>

#include "paths.h"

namespace demo {

struct Options {
    std::vector<Path> paths;  // in the order given; all of them by default
    unsigned frames = 120;
    unsigned width = 320, height = 240;               // the window
    unsigned screenWidth = 800, screenHeight = 600;  // the emulated screen (depth 24)
    std::string out = "out/demo";
    bool neighbours = false;  // under a window manager, and a compositing manager for composited paths
    bool help = false;
};

// Throws std::invalid_argument with a message naming the bad argument.
Options ParseOptions(int argc, char **argv);

extern const char kHelp[];

}  // namespace demo
