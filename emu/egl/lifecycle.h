// Bringing a display's backend record up and down in the order the backend
// expects of the EGL library: the EGL library loaded through it (with the
// program's own handling of SIGINT and SIGQUIT given back), the X display,
// its DRI connection; and at the end the drawables and contexts, the DRI
// connection, the display, the library.  All under the display's lock.
#pragma once

#include "records.h"

namespace emuegl {

// EGL_SUCCESS, or the EGL error the initialisation fails with.
EGLint StartBackend(Display &d);
// Releases whatever of the backend the display still holds.
void StopBackend(Display &d);

// Each record's share of the backend, the HAL and Mesa, released.
void ReleaseSurface(Display &d, Surface &s);
void ReleaseContext(Display &d, Context &c);

}  // namespace emuegl
