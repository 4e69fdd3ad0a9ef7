// The frame checker, off unless ORB_EMU_EGL_CHECK=N asks for every Nth
// frame of each window surface: after the frame is presented it reads the
// whole screen (on a connection of its own) until the part of it where the
// window shows holds the frame Mesa rendered, or seconds have passed, and
// says on standard error how the frame was judged:
//
//   orb-emu-egl: check window 0xID frame F: right (P pixels)
//   orb-emu-egl: check window 0xID frame F: wrong: ...
//   orb-emu-egl: check window 0xID frame F: not judged: ...
//
// A frame is not judged when a window change overtook it (the window moved,
// was resized, restacked, covered or uncovered while it was looked for, or
// the size the swap handed back is not the frame's) or when nothing of the
// window shows.
#pragma once

#include "records.h"

namespace emuegl {

bool CheckDue(const Surface &s);
// `width` x `height`: the window's size as the swap handed it back.
void CheckFrame(Display &d, const Surface &s, unsigned width, unsigned height);
// Closes the checker's connection to the display's X server.
void ForgetChecks(const Display &d);

}  // namespace emuegl
