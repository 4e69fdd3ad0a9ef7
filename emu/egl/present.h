// One eglSwapBuffers of a window surface: the frame read out of Mesa into
// the render target, presented through the backend's synchronous swap or,
// with ORB_EMU_EGL_SWAP=generic, its generic swap and completion, and the
// surface's buffers following the window's size the swap hands back (the
// generic swap's back-buffer pixmaps too).  On the thread the surface is
// current on, without the display's lock.
#pragma once

#include "records.h"

namespace emuegl {

// EGL_SUCCESS, or the EGL error of the swap.
EGLint Present(Display &d, Context &c, Surface &s);

// The surface's buffers made `width` x `height`, the size its window has
// now (the generic swap's back-buffer pixmaps too).  Under the display's
// lock, on a thread the surface is current on or on none.
void FollowSize(Display &d, Surface &s, unsigned width, unsigned height);

}  // namespace emuegl
