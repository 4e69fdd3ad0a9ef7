// Running one presentation path: the frames, the counters, the screenshot
// and the check that the pattern arrived in the window.
#pragma once

#include "emu_xserver.h"
#include "options.h"
#include "paths.h"

namespace demo {

// Prints the path's report lines; true when every frame was presented, the
// frames took the path's route and the screen shows the last frame where
// the window is visible.  Throws nothing.
bool RunPath(emux::XServer &server, const PathInfo &path, const Options &options);

}  // namespace demo
