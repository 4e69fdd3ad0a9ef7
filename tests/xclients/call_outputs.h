// The two clients' drawable queries with every output preset to a sentinel,
// so that a caller can tell what a call wrote.  Free of GoogleTest, for the
// reply fuzzer too.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "xf86dri_client.h"
#include "zelext_client.h"

namespace xct {

// Compares field by field, because the C struct has no comparison of its own.
inline bool SameRect(const drm_clip_rect_t &a, const drm_clip_rect_t &b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

// Sentinels that a call must leave alone.
inline constexpr int kUntouched = 0x5a5a5a5a;
inline constexpr unsigned kUntouchedU = 0xa5a5a5a5u;
// The pointer sentinels are not null, so a call that nulls an output differs from one that leaves
// it alone. They point at nothing usable and must not be dereferenced or freed.
inline drm_clip_rect_t *const kUntouchedRects = reinterpret_cast<drm_clip_rect_t *>(std::uintptr_t{0x10});
inline char *const kUntouchedString = reinterpret_cast<char *>(std::uintptr_t{0x20});

// Use a fresh object for each call: Untouched compares with the presets, and a second Get would
// overwrite lists that were not yet freed.
struct DriInfo {
    unsigned index = kUntouchedU, stamp = kUntouchedU;
    int x = kUntouched, y = kUntouched, w = kUntouched, h = kUntouched;
    int n = kUntouched, backX = kUntouched, backY = kUntouched, nBack = kUntouched;
    drm_clip_rect_t *rects = kUntouchedRects, *back = kUntouchedRects;

    Bool Get(Display *d, Drawable drawable, int screen = 0) {
        return XF86DRIGetDrawableInfo(d, screen, drawable, &index, &stamp, &x, &y, &w, &h, &n,
                                      &rects, &backX, &backY, &nBack, &back);
    }
    // One written field is enough to make this false. A reply that carried a sentinel's own value
    // would go unnoticed, so scripted values should differ from the sentinels.
    bool Untouched() const {
        return index == kUntouchedU && stamp == kUntouchedU && x == kUntouched &&
               y == kUntouched && w == kUntouched && h == kUntouched && n == kUntouched &&
               backX == kUntouched && backY == kUntouched && nBack == kUntouched &&
               rects == kUntouchedRects && back == kUntouchedRects;
    }
    // Skips sentinels, which did not come from malloc; a null list is fine for free. Putting the
    // sentinels back makes a second Free harmless, but the other fields keep what the call wrote.
    void Free() {
        if (rects != kUntouchedRects) std::free(rects);
        if (back != kUntouchedRects) std::free(back);
        rects = back = kUntouchedRects;
    }
};

struct ZelInfo {
    int x = kUntouched, y = kUntouched, w = kUntouched, h = kUntouched, n = kUntouched;
    int relX = kUntouched, relY = kUntouched;
    unsigned alignedWidth = kUntouchedU, alignedHeight = kUntouchedU, stride = kUntouchedU;
    unsigned node = kUntouchedU, phy = kUntouchedU;
    drm_clip_rect_t *rects = kUntouchedRects;

    Bool Get(Display *d, Drawable drawable, int screen = 0) {
        return ZELEXTDrawableInfo(d, screen, drawable, &x, &y, &w, &h, &n, &rects, &relX, &relY,
                                  &alignedWidth, &alignedHeight, &stride, &node, &phy);
    }
    // Fills the same fields as Get through the second entry point, so both calls can be held to
    // the same checks.
    Bool Get2(Display *d, Drawable drawable, int screen = 0) {
        return ZELEXTDrawableInfo2(d, screen, drawable, &x, &y, &w, &h, &n, &rects, &relX, &relY,
                                   &alignedWidth, &alignedHeight, &stride, &node, &phy);
    }
    bool Untouched() const {
        return x == kUntouched && y == kUntouched && w == kUntouched && h == kUntouched &&
               n == kUntouched && relX == kUntouched && relY == kUntouched &&
               alignedWidth == kUntouchedU && alignedHeight == kUntouchedU &&
               stride == kUntouchedU && node == kUntouchedU && phy == kUntouchedU &&
               rects == kUntouchedRects;
    }
    // Only the rectangle list is released; node keeps its value, and any handle in it is still the
    // caller's concern.
    void Free() {
        if (rects != kUntouchedRects) std::free(rects);
        rects = kUntouchedRects;
    }
};

}  // namespace xct
