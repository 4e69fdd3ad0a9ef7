// Presenting a frame in a window: the legacy path (CPU copies of the clip
// rectangles into the framebuffer), the composited path (the GPU resolves
// straight into the window's video memory, or the CPU copies into it), and
// full-screen windows resolved onto the on-screen render target.
//
// No X request is made while the swap lock (drmMutex and the hardware lock)
// is held; cursor, flush and damage requests all follow its release.
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kw_hal_user_dri.h"

namespace {

// Pointer position at the last cursor check and the countdown of cursor
// refreshes, one record per path, shared by every display and window.
struct CursorRecord {
    int root_x_s = -1, root_y_s = -1;
    int cursorindex = 6;
};
CursorRecord legacyCursor, compositedCursor;

// The direct mode's wrapper over the window's video memory; touched only
// under drmMutex.
kwoSURF tarsurf = nullptr;

// drmMutex and the hardware lock of a drawable's context (the swap lock),
// from construction until Release() or the end of the scope.  Given back
// before any X request.
class SwapLock {
public:
    explicit SwapLock(__DRIcontextPriv *context) : context_(context) { _driLockAndRefresh(context_); }
    ~SwapLock() { Release(); }
    void Release() {
        if (context_) _driUnlock(std::exchange(context_, nullptr));
    }
    SwapLock(const SwapLock &) = delete;
    SwapLock &operator=(const SwapLock &) = delete;

private:
    __DRIcontextPriv *context_;
};

// Memory a copy may write: rows of `stride` bytes, each holding
// `rowPixels` pixels of `bytesPerPixel` bytes, no more than `bytes` in all.
struct Destination {
    std::uint8_t *base;
    std::uint64_t bytes;
    std::int64_t stride, rowPixels, bytesPerPixel;
};

// The mapped framebuffer, in the screen's pixels, at the row length of the
// drawable's last refresh.
Destination FramebufferDestination(const __DRIdrawablePriv *d) {
    const __DRIDisplay *display = d->display;
    const std::int64_t B = display->bpp / 8;
    return Destination{static_cast<std::uint8_t *>(display->linearAddr),
                       display->fbSize > 0 ? std::uint64_t(display->fbSize) : 0, d->wWidth * B, d->wWidth, B};
}

// The window's video memory as it is: the window's own pixels at the
// server's stride, no more of it than the bound fixed when the node was
// imported.
Destination NodeDestination(const __DRIdrawablePriv *d, void *cpu) {
    const std::int64_t B = BytesPerPixelOfFormat(d->windowFormat), stride = d->wStride;
    const std::int64_t rowPixels = B > 0 ? std::min<std::int64_t>(d->wWidth, stride / B) : 0;
    return Destination{static_cast<std::uint8_t *>(cpu), d->backNodeBytes, stride, rowPixels, B};
}

// The caller's resolve target as the CPU copy reads it: `rows` rows of
// `stride` bytes, `cols` pixels of each the surface's own.
struct Source {
    const std::uint8_t *bits;
    std::int64_t stride, cols, rows;
};

// The resolve target's pixels as the HAL describes the surface (its format
// and stride, not the screen's).  False when its pixels are not of the
// destination's size `B` or its format cannot be read: the copy converts
// nothing.
bool ReadableSource(kwoSURF ResolveTarget, kwtPOINTER ResolveBits, std::int64_t B, Source *source) {
    kweSURF_TYPE type = kwvSURF_TYPE_UNKNOWN;
    kweSURF_FORMAT format = kwvSURF_UNKNOWN;
    if (kwmIS_ERROR(kwoSURF_GetFormat(ResolveTarget, &type, &format)) || BytesPerPixelOfFormat(format) != B || B <= 0)
        return false;
    kwtUINT alignedWidth = 0, alignedHeight = 0;
    kwtINT stride = 0;
    if (kwmIS_ERROR(kwoSURF_GetAlignedSize(ResolveTarget, &alignedWidth, &alignedHeight, &stride)))
        alignedWidth = alignedHeight = 0;  // nothing of it can be read
    const std::int64_t rowBytes = stride > 0 ? std::int64_t(stride) : std::int64_t(alignedWidth) * B;
    *source = Source{static_cast<const std::uint8_t *>(ResolveBits), rowBytes,
                     std::min<std::int64_t>(alignedWidth, rowBytes / B), alignedHeight};
    return true;
}

// A clip rectangle from the X server, cut to the screen, to the
// destination's rows and to the frame inside the resolve target (whose
// origin lies at the window's origin); empty when nothing of it remains.
// The frame after a resize is cut so: the part of it the window still
// covers shows.
struct Span {
    std::int64_t x1, y1, x2, y2;
    bool Empty() const { return x2 <= x1 || y2 <= y1; }
};
Span ClampedRect(const __DRIdrawablePriv *d, const drm_clip_rect_t &r, const Destination &to, std::int64_t frameCols,
                 std::int64_t frameRows) {
    const std::int64_t destRows = std::int64_t(to.bytes / std::uint64_t(to.stride));
    return Span{std::max<std::int64_t>({r.x1, 0, d->xWOrigin}), std::max<std::int64_t>({r.y1, 0, d->yWOrigin}),
                std::min<std::int64_t>({r.x2, d->display->width, to.rowPixels, d->xWOrigin + frameCols}),
                std::min<std::int64_t>({r.y2, d->display->height, destRows, d->yWOrigin + frameRows})};
}

// Copies the visible clip rectangles of the frame from the resolve target
// to the destination, row by row; each rectangle is clamped first, so that
// none can write or read outside the destination, the frame or the resolve
// target's rows.  Source and destination pixels are of one size.
void CopyClipRects(const __DRIdrawablePriv *d, const Source &source, kwtUINT frameWidth, kwtUINT frameHeight,
                   const Destination &to) {
    const std::int64_t B = to.bytesPerPixel;
    if (B <= 0 || !source.bits || !to.base || to.rowPixels <= 0 || to.stride < to.rowPixels * B) return;
    const std::int64_t frameCols = std::min<std::int64_t>(source.cols, frameWidth);
    const std::int64_t frameRows = std::min<std::int64_t>(source.rows, frameHeight);
    for (kwtINT i = 0; i < d->numClipRects; ++i) {
        const Span c = ClampedRect(d, d->pClipRects[i], to, frameCols, frameRows);
        if (c.Empty()) continue;
        const std::uint8_t *from = source.bits + (c.x1 - d->xWOrigin) * B + (c.y1 - d->yWOrigin) * source.stride;
        std::uint8_t *dest = to.base + c.x1 * B + c.y1 * to.stride;
        for (std::int64_t row = 0; row < c.y2 - c.y1; ++row)
            std::memcpy(dest + row * to.stride, from + row * source.stride, std::size_t((c.x2 - c.x1) * B));
    }
}

// The window's size goes back to the caller with every presented frame,
// which consumes a noticed resize.
void HandBackSize(__DRIdrawablePriv *d, kwtUINT *Width, kwtUINT *Height) {
    d->drawableResize = kwvFALSE;
    *Width = kwtUINT(d->w);
    *Height = kwtUINT(d->h);
}

// Whether the direct mode can present the frame: a window off the
// on-screen route that shows as one clip rectangle starting at its origin,
// of exactly the frame's size.
bool DirectModeFits(const __DRIdrawablePriv *d, kwtUINT width, kwtUINT height) {
    if (GoesOnScreen(d) || d->numClipRects != 1) return false;
    const drm_clip_rect_t &r = d->pClipRects[0];
    return r.x1 == d->xWOrigin && r.y1 == d->yWOrigin && r.x2 >= r.x1 && r.y2 >= r.y1 && kwtUINT(r.x2 - r.x1) == width &&
           kwtUINT(r.y2 - r.y1) == height;
}

// Whether the node holds the whole rectangle: inside the screen, inside a
// row of the window's memory, and its last byte within the node's bound.
bool NodeHolds(const __DRIdrawablePriv *d, const Destination &node, const drm_clip_rect_t &r) {
    const std::int64_t B = node.bytesPerPixel;
    if (B <= 0 || r.x1 >= r.x2 || r.y1 >= r.y2 || r.x2 > node.rowPixels || r.x2 > d->display->width ||
        r.y2 > d->display->height)
        return false;
    const std::int64_t end = std::int64_t(r.y2 - 1) * node.stride + std::int64_t(r.x2) * B;
    return end <= std::int64_t(node.bytes);
}

// The whole window is damaged.  Its region lives with the drawable and
// changes only with the window's size, so that a frame costs one request.
void ReportDamage(Display *dpy, Window window, __DRIdrawablePriv *d) {
    XRectangle whole{0, 0, static_cast<unsigned short>(d->w), static_cast<unsigned short>(d->h)};
    if (!d->damageRegion) {
        d->damageRegion = XFixesCreateRegion(dpy, &whole, 1);
    } else if (d->damageWidth != d->w || d->damageHeight != d->h) {
        XFixesSetRegion(dpy, d->damageRegion, &whole, 1);
    }
    d->damageWidth = d->w, d->damageHeight = d->h;
    XDamageAdd(dpy, window, d->damageRegion);
    XFlush(dpy);
}

// Hides and shows the cursor on the frame that sees the pointer move and on
// the five after it, so that it stays on top of full-screen frames.
void RefreshCursor(CursorRecord &record, __DRIDisplay *display, Window window) {
    Display *dpy = display->dpy;
    Window root = RootWindow(dpy, DefaultScreen(dpy)), child;
    int rootX = 0, rootY = 0, winX, winY;
    unsigned mask;
    XQueryPointer(dpy, root, &root, &child, &rootX, &rootY, &winX, &winY, &mask);
    bool refresh;
    if (rootX != record.root_x_s || rootY != record.root_y_s) {
        record.root_x_s = rootX, record.root_y_s = rootY;
        record.cursorindex = 6;
        refresh = true;
    } else {
        if (record.cursorindex > 0) --record.cursorindex;
        refresh = record.cursorindex > 0;
    }
    if (!refresh) return;
    XFixesHideCursor(dpy, window);
    XFlush(dpy);
    kwoHAL_Commit(nullptr, kwvFALSE);
    XFixesShowCursor(dpy, window);
}

// The wrapper describes the window's memory as it is, in the window's own
// format at the server's stride: the GPU converts a frame of another format
// as it resolves, or refuses it, and never writes pixels of one size into
// rows of another.
kwoSURF _GetWrapSurface(kweSURF_FORMAT format, kwtUINT32 phyaddr, kwtPOINTER lineaddr, kwtUINT width,
                        kwtUINT height, kwtUINT stride) {
    if (tarsurf) {
        kwoSURF_Destroy(tarsurf);
        tarsurf = nullptr;
    }
    if (kwmIS_ERROR(kwoSURF_ConstructWrapper(nullptr, &tarsurf))) return nullptr;
    if (kwmIS_ERROR(kwoSURF_SetBuffer(tarsurf, kwvSURF_BITMAP, format, stride, lineaddr, phyaddr))) return nullptr;
    if (kwmIS_ERROR(kwoSURF_SetWindow(tarsurf, 0, 0, width, height))) return nullptr;
    return tarsurf;
}

// The frame resolved onto the on-screen render target (no more of it than
// the screen holds) or into the caller's resolve target, and submitted: a
// frame resolved onto the screen must not wait for the cursor refresh's
// commit, which stops once the pointer rests.
kweSTATUS ResolveFrame(__DRIdrawablePriv *d, bool onScreen, kwoSURF RenderTarget, kwoSURF ResolveTarget,
                       const kwtUINT *Width, const kwtUINT *Height) {
    kwsPOINT origin{0, 0};
    const kwsPOINT size =
        onScreen ? OnScreenSize(d->display, *Width, *Height) : kwsPOINT{kwtINT32(*Width), kwtINT32(*Height)};
    kweSTATUS status = kwoSURF_ResolveRect(RenderTarget, onScreen ? d->display->renderTarget : ResolveTarget, &origin,
                                           &origin, &size);
    if (kwmIS_SUCCESS(status)) kwoHAL_Commit(nullptr, kwvFALSE);
    WarnIfFailed(d, kwvONCE_RESOLVE, "kwoSURF_ResolveRect", status);
    return status;
}

// Locks the window's video memory for this frame and records its addresses.
bool LockBackNode(__DRIdrawablePriv *d, kwtUINT32 *gpu, kwtPOINTER *cpu) {
    const kweSTATUS locked = _LockVideoNode(d->backNode, gpu, cpu);
    WarnIfFailed(d, kwvONCE_NODE_LOCK, "locking the window's video memory", locked);
    if (kwmIS_ERROR(locked)) return false;
    d->backBufferPhysAddr = *gpu;
    d->backBufferLogicalAddr = static_cast<kwtUINT *>(*cpu);
    return true;
}

// The callers below present a drawable whose context is bound to it
// (BoundContext), checked once by kwoOS_SwapBuffers.

bool _legacyPath(__DRIdrawablePriv *d) {
    SwapLock lock(d->contextPriv);
    return d->backNode == 0;
}

kweSTATUS kwoOS_SwapBuffersXwin(__DRIdrawablePriv *d, kwoSURF RenderTarget, kwoSURF ResolveTarget,
                                kwtPOINTER ResolveBits, kwtUINT *Width, kwtUINT *Height) {
    __DRIDisplay *display = d->display;
    SwapLock lock(d->contextPriv);
    const bool onScreen = GoesOnScreen(d);
    // Any other window, a covered full-screen one included, gets its clip
    // rectangles copied into the framebuffer by the CPU.
    Source source{};
    if (!onScreen && !ReadableSource(ResolveTarget, ResolveBits, display->bpp / 8, &source))
        return kwvSTATUS_INVALID_ARGUMENT;
    NoteRoute(d, onScreen ? kwvROUTE_FULLSCREEN : kwvROUTE_LEGACY, *Width, *Height);
    const kweSTATUS status = ResolveFrame(d, onScreen, RenderTarget, ResolveTarget, Width, Height);
    if (kwmIS_ERROR(status)) return status;
    if (onScreen) {
        lock.Release();
        RefreshCursor(legacyCursor, display, d->drawable);
    } else if (d->backNode == 0 && d->numClipRects > 0) {
        CopyClipRects(d, source, *Width, *Height, FramebufferDestination(d));
    }
    HandBackSize(d, Width, Height);
    return status;
}

// The composited window's direct mode: one GPU resolve of the whole frame
// into the window's video memory, no CPU copy.  Anything that stands in its
// way sends the frame to the fallback.
kweSTATUS _SwapBuffersWithDirectMode(__DRIdrawablePriv *d, kwoSURF RenderTarget, kwtUINT *Width,
                                     kwtUINT *Height) {
    if (!DirectModeFits(d, *Width, *Height)) return kwvSTATUS_INVALID_ARGUMENT;

    __DRIDisplay *display = d->display;
    kweSTATUS status = kwvSTATUS_INVALID_ARGUMENT;
    {
        SwapLock lock(d->contextPriv);
        // Taking the lock may have refreshed the drawable (the server may
        // change it between two takes): the wrapper is built from what
        // holds now.
        if (!d->backNode || !DirectModeFits(d, *Width, *Height)) return status;
        kwtUINT32 gpu = 0;
        kwtPOINTER cpu = nullptr;
        if (LockBackNode(d, &gpu, &cpu)) {
            // The wrapper must lie inside the node (and the screen).
            const Destination node = NodeDestination(d, cpu);
            const drm_clip_rect_t &r = d->pClipRects[0];
            if (NodeHolds(d, node, r)) {
                const std::int64_t offset = r.x1 * node.bytesPerPixel + std::int64_t(r.y1) * node.stride;
                kwoSURF wrapper = _GetWrapSurface(d->windowFormat, gpu + kwtUINT32(offset), node.base + offset,
                                                  kwtUINT(r.x2 - r.x1), kwtUINT(r.y2 - r.y1), kwtUINT(node.stride));
                if (wrapper) status = kwoSURF_Resolve(RenderTarget, wrapper);
                WarnIfFailed(d, kwvONCE_DIRECT, wrapper ? "kwoSURF_Resolve" : "building the wrapper", status);
            }
            // Submitted with the frame: an unlock the HAL leaves pending
            // until the GPU has resolved the frame passes with this commit,
            // so that the next frame finds the memory unlocked.
            _UnlockVideoNode(d->backNode);
            kwoHAL_Commit(nullptr, kwvFALSE);
        }
    }
    if (kwmIS_ERROR(status)) return status;
    ZELEXTDrawableFlush(display->dpy, unsigned(display->screen), unsigned(d->drawable));
    ReportDamage(display->dpy, d->drawable, d);
    NoteRoute(d, kwvROUTE_DIRECT, *Width, *Height);
    HandBackSize(d, Width, Height);
    return kwvSTATUS_OK;
}

kweSTATUS kwoOS_SwapBuffersUnity(__DRIdrawablePriv *d, kwoSURF RenderTarget, kwoSURF ResolveTarget,
                                 kwtPOINTER ResolveBits, kwtUINT *Width, kwtUINT *Height) {
    if (_SwapBuffersWithDirectMode(d, RenderTarget, Width, Height) == kwvSTATUS_OK) return kwvSTATUS_OK;

    __DRIDisplay *display = d->display;
    const bool onScreen = GoesOnScreen(d);
    Source source{};
    if (!onScreen && !ReadableSource(ResolveTarget, ResolveBits, BytesPerPixelOfFormat(d->windowFormat), &source))
        return kwvSTATUS_INVALID_ARGUMENT;
    NoteRoute(d, onScreen ? kwvROUTE_FULLSCREEN : kwvROUTE_FALLBACK, *Width, *Height);
    const kweSTATUS status = ResolveFrame(d, onScreen, RenderTarget, ResolveTarget, Width, Height);
    if (kwmIS_ERROR(status)) return status;
    if (onScreen) {
        RefreshCursor(compositedCursor, display, d->drawable);
        HandBackSize(d, Width, Height);
        return kwvSTATUS_OK;
    }
    {
        SwapLock lock(d->contextPriv);
        kwtUINT32 gpu = 0;
        kwtPOINTER cpu = nullptr;
        if (d->backNode && LockBackNode(d, &gpu, &cpu)) {
            if (d->numClipRects > 0) CopyClipRects(d, source, *Width, *Height, NodeDestination(d, cpu));
            UnlockVideoNodeNow(d->backNode);  // the CPU is done with it
        }
    }
    // The frame went into the window's memory: the X server shows it at the
    // damage report.
    ReportDamage(display->dpy, d->drawable, d);
    HandBackSize(d, Width, Height);
    return kwvSTATUS_OK;
}

}  // namespace

extern "C" KW_EXPORT kweSTATUS kwoOS_SwapBuffers(kwtPOINTER localDisplay, HALNativeWindowType Drawable,
                                                 kwoSURF RenderTarget, kwoSURF ResolveTarget, kwtPOINTER ResolveBits,
                                                 kwtUINT *Width, kwtUINT *Height) {
    if (!localDisplay || !Width || !Height) return kwvSTATUS_INVALID_ARGUMENT;
    __DRIdrawablePriv *d = _FindDrawable(DisplayOf(localDisplay), Drawable);
    if (!d) return kwvSTATUS_OK;
    // Presenting takes the lock of the drawable's context and refreshes that
    // context's drawable: a drawable never bound, or whose context has since
    // been made current on another drawable, has neither.
    if (!BoundContext(d)) return kwvSTATUS_INVALID_OBJECT;
    CompleteThisThreadsPendingSwap();  // it holds the lock this swap takes
    if (_legacyPath(d))
        return kwoOS_SwapBuffersXwin(d, RenderTarget, ResolveTarget, ResolveBits, Width, Height);
    return kwoOS_SwapBuffersUnity(d, RenderTarget, ResolveTarget, ResolveBits, Width, Height);
}
