/*
 * Presents frames in a loop through one of two swap routes, and copies rows with plain memcpy as a
 * yardstick. PresentFrames and WarmUp share one loop, whose generic route hands ResolveAndSubmit
 * to the swap as its resolve. A caller sizes the destination with RowCopyBytes before passing it
 * to CopyRowsWithMemcpy.
 */
#include "frames.h"

#include <cstring>

#include "kw_hal.h"

namespace bench {

kweSTATUS ResolveAndSubmit(kwoSURF source, kwoSURF target, const kwsPOINT *from, const kwsPOINT *to,
                           const kwsPOINT *size) {
    kweSTATUS status = kwoSURF_ResolveRect(source, target, from, to, size);
    kwoHAL_Commit(nullptr, kwvFALSE);
    return status;
}

namespace {

bool Present(demo::Session &s, bool generic, unsigned frames) {
    for (unsigned i = 0; i < frames; ++i) {
        // Set again for each frame because the swap gets their addresses: a value written there
        // reaches neither the session's geometry nor the next frame.
        kwtUINT width = kwtUINT(s.geometry.width), height = kwtUINT(s.geometry.height);
        if (generic) {
            if (kwoOS_SwapBuffersGeneric_Async(s.local, s.window, s.renderTarget, s.resolveTarget, s.resolveBits,
                                               &width, &height, ResolveAndSubmit) != kwvSTATUS_OK ||
                kwoOS_DrawSurface(s.local, s.window) != kwvSTATUS_OK)
                return false;
        } else if (kwmIS_ERROR(kwoOS_SwapBuffers(s.local, s.window, s.renderTarget, s.resolveTarget, s.resolveBits,
                                                 &width, &height))) {
            return false;
        }
    }
    return true;
}

}  // namespace

__attribute__((noinline)) bool PresentFrames(demo::Session &s, bool generic, unsigned frames) {
    return Present(s, generic, frames);
}

// Calls the loop directly, since going through PresentFrames would switch the count on.
bool WarmUp(demo::Session &s, bool generic, unsigned frames) { return Present(s, generic, frames); }

std::size_t RowCopyBytes(const RowCopy &copy) {
    std::size_t rows = 0;
    // The buffer must reach the lowest row written: a window at y 10 with a rectangle at y 5, 20
    // high, needs 35 rows; no rectangles give 0.
    for (const demo::Rect &r : copy.rects) rows = std::max(rows, std::size_t(copy.window.y + r.y + r.height));
    return rows * copy.destStride;
}

__attribute__((noinline)) void CopyRowsWithMemcpy(const RowCopy &copy, std::uint8_t *dest, unsigned frames) {
    const std::size_t B = copy.bytesPerPixel;
    for (unsigned i = 0; i < frames; ++i)
        for (const demo::Rect &r : copy.rects)
            for (int row = 0; row < r.height; ++row)
                std::memcpy(dest + std::size_t(copy.window.y + r.y + row) * copy.destStride +
                                std::size_t(copy.window.x + r.x) * B,
                            copy.source + std::size_t(r.y + row) * copy.sourceStride + std::size_t(r.x) * B,
                            std::size_t(r.width) * B);
}

}  // namespace bench
