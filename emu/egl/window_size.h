// The size a window surface's window has now, as Mesa's own X11 platform
// answers it: asked when the program asks (eglQuerySurface) or binds the
// surface (eglMakeCurrent), with the surface's buffers made to follow it
// there, so that the frame the program draws next has the window's size.
// The swap hands the size back with every frame besides (present.h), so
// that a program that only swaps pays no request for it.  Under the
// display's lock.
#pragma once

#include "records.h"

namespace emuegl {

struct Size {
    unsigned width = 0, height = 0;
};

// The window's size now, asked of the backend (kwoOS_GetWindowInfo) on a
// connection of the library's own: one round trip, and no X error for the
// program when the window has gone.  Its buffers follow it unless the
// surface is current on another thread (that thread's next swap follows).
// A pbuffer's size, or a window's that cannot be asked, is its buffers'.
Size FollowWindow(Display &d, Surface &s);

}  // namespace emuegl
