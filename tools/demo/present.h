// Running one presentation path: the frames, the counters, the screenshot
// and the check that the pattern arrived in the window.
#pragma once

#include <X11/Xlib.h>

#include "emu_xserver.h"
#include "options.h"
#include "paths.h"

namespace demo {

// Prints the path's report lines; true when every frame was presented, the
// frames took the path's route and the screen shows the last frame where
// the window is visible.  Throws nothing.
bool RunPath(emux::XServer &server, const PathInfo &path, const Options &options);

// Xvfb draws the cursor in software and keeps what lay under it, so a frame
// written into the framebuffer under the pointer would be painted over with
// that old content; a board's cursor is a hardware plane, never in the
// framebuffer.  While this lives the cursor is hidden, and Xvfb draws none.
class HiddenCursor {
public:
    explicit HiddenCursor(const emux::XServer &server);
    ~HiddenCursor();
    HiddenCursor(const HiddenCursor &) = delete;
    HiddenCursor &operator=(const HiddenCursor &) = delete;

private:
    Display *dpy_;  // its hiding lasts as long as this connection
};

}  // namespace demo
