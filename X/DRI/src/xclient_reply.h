// Helpers shared by the two X extension clients for reading what follows a
// reply.
//
// The counts and lengths in a reply come from the X server and are checked
// before anything is allocated or read: every byte the client reads must lie
// inside the reply as its `length` word describes it, and whatever the counts
// do not account for is discarded, so that the connection stays in step with
// the server.  Xlib aborts on a read past the end of a reply and on data left
// unread when the next reply is awaited, so both matter.  All sizes are
// computed in 64 bits: on the 32-bit target 8 x count or count + 1 can wrap
// size_t.
#pragma once

#include <X11/Xlibint.h>
#include <drm.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace orb_xc {

// Awaits the reply with `extraWords` words beyond the first 32 bytes.
template <class Rep>
bool _reply(Display *dpy, Rep *rep, int extraWords) {
    static_assert(sizeof(Rep) >= sizeof(xReply), "replies are at least 32 bytes");
    return _XReply(dpy, reinterpret_cast<xReply *>(rep), extraWords, False) != 0;
}

// Ends a call: the display unlocked, its synchronisation handler run.
inline Bool _done(Display *dpy, Bool result) {
    UnlockDisplay(dpy);
    SyncHandle();
    return result;
}

// `n` rounded up to a multiple of 4, as X pads variable-length data.
constexpr std::uint64_t pad4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// Bytes of the reply still unread after _XReply copied the fixed part with
// `extraWords` words beyond the first 32 bytes.  Xlib copies no more than
// the reply holds, so a short reply leaves nothing behind.
constexpr std::uint64_t bytes_after_fixed_part(std::uint32_t lengthWord, unsigned extraWords) {
    return lengthWord > extraWords ? 4 * std::uint64_t{lengthWord - extraWords} : 0;
}

// Whether a block of `bytes` can be asked of the allocator and handed to
// Xlib's readers (which take a long).
constexpr bool can_allocate(std::uint64_t bytes) {
    return bytes <= static_cast<std::uint64_t>(PTRDIFF_MAX) &&
           bytes <= static_cast<std::uint64_t>(LONG_MAX);
}

// Drops `n` bytes of the current reply.
inline void discard(Display *dpy, std::uint64_t n) {
    while (n > 0) {
        const std::uint64_t chunk = n < ULONG_MAX ? n : ULONG_MAX;
        _XEatData(dpy, static_cast<unsigned long>(chunk));
        n -= chunk;
    }
}

// Reads `bytes` bytes of data and their padding, which the caller has
// checked lie within the `available` bytes left in the reply, into a new
// zeroed buffer with `terminator` more bytes; the rest of the reply is
// discarded.  Null when the buffer cannot be allocated: then everything left
// in the reply is discarded.
inline char *read_block(Display *dpy, std::uint64_t bytes, std::uint64_t available,
                        std::uint64_t terminator) {
    const std::uint64_t size = bytes + terminator;
    char *block = can_allocate(size) ? static_cast<char *>(std::calloc(size, 1)) : nullptr;
    if (!block) {
        discard(dpy, available);
        return nullptr;
    }
    _XReadPad(dpy, block, static_cast<long>(bytes));
    discard(dpy, available - pad4(bytes));
    return block;
}

// Reads `count` clip rectangles (8 bytes each, no padding), which the caller
// has checked lie within the reply, into a new zeroed array.  A count of 0
// gives null.  When the array cannot be allocated its bytes are discarded,
// and null with a count of 0 is handed back.
inline drm_clip_rect_t *read_clip_rects(Display *dpy, std::uint32_t count, int *countOut) {
    *countOut = static_cast<int>(count);
    if (count == 0) return nullptr;
    const std::uint64_t bytes = std::uint64_t{count} * sizeof(drm_clip_rect_t);
    auto *rects = can_allocate(bytes)
                      ? static_cast<drm_clip_rect_t *>(std::calloc(count, sizeof(drm_clip_rect_t)))
                      : nullptr;
    if (!rects) {
        discard(dpy, bytes);
        *countOut = 0;
        return nullptr;
    }
    _XRead(dpy, reinterpret_cast<char *>(rects), static_cast<long>(bytes));
    return rects;
}

// Whether a count of rectangles fits the int that hands it back.
constexpr bool count_fits(std::uint32_t count) { return count <= static_cast<std::uint32_t>(INT_MAX); }

static_assert(sizeof(drm_clip_rect_t) == 8, "clip rectangles are 8 bytes on the wire");

}  // namespace orb_xc
