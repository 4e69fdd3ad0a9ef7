// Ending the demo early, as an application on the board ends: Escape in the
// window, or Ctrl-C / SIGQUIT, both read through the backend's events.
#pragma once

#include <stdexcept>

#include "kw_os.h"

namespace demo {

// Thrown out of a path's frame loop when the user asked the demo to end.
struct Stopped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Catches SIGINT and SIGQUIT through the backend (kwoOS_LoadEGLLibrary,
// with the stand-in EGL library the demo ships); false if that failed.
bool CatchTerminationSignals();
// Reads the pending events of the connection; throws Stopped on Escape or
// on the close event a caught signal becomes.
void CheckForStop(HALNativeDisplayType dpy, HALNativeWindowType window);
// Whether the demo was stopped, for the paths not yet run.
bool StopRequested();

}  // namespace demo
