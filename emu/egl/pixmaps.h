// Pixmap surfaces and eglCopyBuffers through the backend's pixmap
// functions, as the driver's EGL library uses them on a board: a pixmap is
// mapped (kwoOS_GetPixmapInfoEx) for its size, format and memory, and what
// is rendered reaches that memory by a GPU copy from a render target into a
// HAL surface wrapped over it, or by kwoOS_DrawPixmap where the mapping
// yields no address.  A pixmap surface renders into a Mesa pbuffer of the
// pixmap's size (as window surfaces do) and is single-buffered: the pixmap
// gets its rendering at the points where a board's rendering into it is
// finished (FinishRendering), and the pixbuffer gets the pixmap's pixels
// (what is there, X drawing included) whenever rendering into it begins
// (TakePixmapPixels).  Under the display's lock.
#pragma once

#include <optional>

#include "records.h"

namespace emuegl {

// EGL_SUCCESS with `made` set, or the EGL error.
EGLint MakePixmapSurface(Display &d, const Config &config, Pixmap pixmap, const EGLint *attributes, Surface *&made);

// The HAL format of a live pixmap (without mapping it), for
// EGL_MATCH_NATIVE_PIXMAP; nullopt for an id that names no pixmap.
std::optional<kweSURF_FORMAT> PixmapFormat(const Display &d, Pixmap pixmap);
// Whether a config renders what a pixmap of `format` holds: the colour
// sizes alike, and alpha where the pixmap has alpha (its padding bits take
// a config's alpha or none).
bool ConfigMatches(const Config &c, kweSURF_FORMAT format);

bool FinishRendering(Display &d, Surface &s);
bool TakePixmapPixels(Display &d, Surface &s);

// eglCopyBuffers: EGL_SUCCESS, or the EGL error.
EGLint CopyBuffers(Display &d, Surface &s, Pixmap target);

// The surface's mapping given back (the unmap form), with its HAL surfaces.
void UnmapPixmap(Display &d, Surface &s);

}  // namespace emuegl
