// Programs nobody here wrote that share the X server with the backend on a
// board, run on the emulated server as real processes: openbox, a
// reparenting window manager that frames, places, moves, stacks and makes
// windows full screen (grabbing the server while it does), and xcompmgr, a
// compositing manager that redirects every window off screen and paints
// them onto the root as their damage arrives.  Each connects through the
// emulated server's proxy like any client and runs under a reaper
// (reaper.h): it ends with its starter, killed included, and writes no file.
#pragma once

#include <string>

#include "reaper.h"

namespace emux {

enum class Neighbour { WindowManager, CompositingManager };
const char *NeighbourName(Neighbour n);  // "openbox", "xcompmgr"

// Starts `n` on `display` and returns once it manages the display's
// default screen (it owns the screen's manager selection).  Throws
// std::runtime_error naming the program when it is not installed, ends, or
// does not take the screen within seconds.
ReapedProgram StartNeighbour(Neighbour n, const std::string &display);

}  // namespace emux
