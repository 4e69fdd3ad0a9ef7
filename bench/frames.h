// Frames presented through the backend's swaps, as the EGL library presents
// them, and the plain memcpy the CPU copy of a frame is measured against.
#pragma once

#include <cstdint>
#include <vector>

#include "kw_os.h"
#include "rect.h"
#include "session.h"

namespace bench {

// The resolve the generic swap is handed, as the EGL library supplies it:
// the copy is submitted to the GPU before the swap asks the X server to
// copy the pixmap into the window.
kweSTATUS ResolveAndSubmit(kwoSURF source, kwoSURF target, const kwsPOINT *from, const kwsPOINT *to,
                           const kwsPOINT *size);

// `frames` frames of the session's window, through kwoOS_SwapBuffers or the
// generic pair; false when a swap fails.  Not inlined: the instruction
// count is collected inside it.
bool PresentFrames(demo::Session &s, bool generic, unsigned frames);
// The same frames, outside the instruction count: what settles the window
// (its first lock, refresh and route) before the frames that are counted.
bool WarmUp(demo::Session &s, bool generic, unsigned frames);

// Rows to copy: rectangles of the window (in the window's coordinates)
// from a source and into a destination of the given strides.
struct RowCopy {
    std::vector<demo::Rect> rects;
    const std::uint8_t *source = nullptr;
    std::size_t sourceStride = 0, destStride = 0, bytesPerPixel = 4;
    demo::Rect window;  // where the window lies in the destination
};

// The same rows with one memcpy each, `frames` times, into `dest` (of at
// least RowCopyBytes(copy)).  Not inlined, as PresentFrames.
void CopyRowsWithMemcpy(const RowCopy &copy, std::uint8_t *dest, unsigned frames);
std::size_t RowCopyBytes(const RowCopy &copy);

}  // namespace bench
