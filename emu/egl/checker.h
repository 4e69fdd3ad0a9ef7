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
// A frame is not judged when a window change overtook it (the window was
// resized since the frame was rendered, or went on changing while it was
// looked for: a window that moves, is restacked, covered or uncovered is
// looked at again where it shows) or when nothing of the window shows; its
// window is then owed a check, which its next frame has, so that a window
// ends with a verdict once it holds still.  The checker makes its requests
// on a connection of its own (own_connection.h): no event of the program's
// is taken, no X error reaches it, its GL state is not touched.
#pragma once

#include "records.h"

namespace emuegl {

bool CheckDue(const Surface &s);
// `width` x `height`: the window's size as the swap handed it back.
void CheckFrame(Display &d, Surface &s, unsigned width, unsigned height);

}  // namespace emuegl
