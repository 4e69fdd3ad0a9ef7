// Window surfaces: per native window a drawable of the backend, a Mesa
// pbuffer of the window's size that the program renders into, and the two
// HAL surfaces a swap hands the backend (the render target the frame is
// put into, and a linear resolve target).  Under the display's lock.
#pragma once

#include "records.h"

namespace emuegl {

// Whether the attribute pair `a` is one every kind of surface takes: VG's
// (which nothing here renders), and the GL colorspace where served.
bool EverySurfaceTakes(const EGLint *a);

// EGL_SUCCESS with `made` set, or the EGL error.
EGLint MakeWindowSurface(Display &d, const Config &config, Window window, const EGLint *attributes, Surface *&made);
EGLint MakePbufferSurface(Display &d, const Config &config, const EGLint *attributes, Surface *&made);

// Gives the surface new buffers of `width` x `height`, the size the window
// has now: a new pbuffer (made current in place of the old one when it is
// current on this thread) and new HAL surfaces.  False when any cannot be
// made: the surface keeps what it had.
bool Resize(Surface &s, unsigned width, unsigned height);

}  // namespace emuegl
