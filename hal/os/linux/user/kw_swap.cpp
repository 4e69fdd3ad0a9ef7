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

int _BytesPerPixel(const __DRIDisplay *display) { return display->bpp / 8; }

__DRIDisplay *_Display(kwtPOINTER localDisplay) { return static_cast<__DRIDisplay *>(localDisplay); }

// Whether the frame goes onto the on-screen render target.  A full-screen
// window that has no render target yet (it became full-screen by a resize
// since its last bind) is treated as any other window.
bool _OnScreen(const __DRIdrawablePriv *d) {
    return d->fullScreenMode && !d->fullscreenCovered && d->display->renderTarget;
}

// Memory a copy may write: `rows` rows of `rowPixels` pixels, no more than
// `bytes` in all.
struct Destination {
    std::uint8_t *base;
    std::uint64_t bytes;
    kwtINT rowPixels;
};

// Copies the visible clip rectangles of the frame from the resolve target
// to the destination, row by row.  The rectangles come from the X server:
// each is clamped to the destination and to the frame inside the resolve
// target, so that none can write or read outside them.
void _CopyClipRects(const __DRIdrawablePriv *d, const std::uint8_t *resolveBits, kwtUINT alignedWidth,
                    kwtUINT alignedHeight, kwtUINT frameWidth, kwtUINT frameHeight, const Destination &to) {
    const std::int64_t B = _BytesPerPixel(d->display);
    if (B <= 0 || !resolveBits || !to.base || to.rowPixels <= 0) return;
    const std::int64_t destRows = std::int64_t(to.bytes / std::uint64_t(to.rowPixels * B));
    const std::int64_t sourceCols = std::min<std::int64_t>(alignedWidth, frameWidth);
    const std::int64_t sourceRows = std::min<std::int64_t>(alignedHeight, frameHeight);
    for (kwtINT i = 0; i < d->numClipRects; ++i) {
        const drm_clip_rect_t &r = d->pClipRects[i];
        std::int64_t x1 = std::max<std::int64_t>({r.x1, 0, d->xWOrigin});
        std::int64_t y1 = std::max<std::int64_t>({r.y1, 0, d->yWOrigin});
        std::int64_t x2 = std::min<std::int64_t>({r.x2, to.rowPixels, std::int64_t(d->xWOrigin) + sourceCols});
        std::int64_t y2 = std::min<std::int64_t>({r.y2, destRows, std::int64_t(d->yWOrigin) + sourceRows});
        if (x2 <= x1 || y2 <= y1) continue;
        const std::uint8_t *from = resolveBits + ((x1 - d->xWOrigin) + (y1 - d->yWOrigin) * std::int64_t(alignedWidth)) * B;
        std::uint8_t *dest = to.base + (x1 + y1 * to.rowPixels) * B;
        for (std::int64_t row = 0; row < y2 - y1; ++row)
            std::memcpy(dest + row * to.rowPixels * B, from + row * std::int64_t(alignedWidth) * B,
                        std::size_t((x2 - x1) * B));
    }
}

void _ReportDamage(Display *dpy, Window window, const __DRIdrawablePriv *d) {
    XRectangle whole{0, 0, static_cast<unsigned short>(d->w), static_cast<unsigned short>(d->h)};
    XserverRegion region = XFixesCreateRegion(dpy, &whole, 1);
    XDamageAdd(dpy, window, region);
    XFixesDestroyRegion(dpy, region);
    XFlush(dpy);
}

// Hides and shows the cursor on the frame that sees the pointer move and on
// the five after it, so that it stays on top of full-screen frames.
void _RefreshCursor(CursorRecord &record, __DRIDisplay *display, Window window) {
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

kwoSURF _GetWrapSurface(kwoSURF ResolveTarget, kwtUINT32 phyaddr, kwtPOINTER lineaddr, kwtUINT width, kwtUINT height,
                        kwtUINT stride) {
    if (tarsurf) {
        kwoSURF_Destroy(tarsurf);
        tarsurf = nullptr;
    }
    kweSURF_TYPE type = kwvSURF_TYPE_UNKNOWN;
    kweSURF_FORMAT format = kwvSURF_UNKNOWN;
    kwoSURF_GetFormat(ResolveTarget, &type, &format);
    if (kwmIS_ERROR(kwoSURF_ConstructWrapper(nullptr, &tarsurf))) return nullptr;
    if (kwmIS_ERROR(kwoSURF_SetBuffer(tarsurf, type, format, stride, lineaddr, phyaddr))) return nullptr;
    if (kwmIS_ERROR(kwoSURF_SetWindow(tarsurf, 0, 0, width, height))) return nullptr;
    return tarsurf;
}

// Locks the window's video memory for this frame and records its addresses.
bool _LockBackNode(__DRIdrawablePriv *d, kwtUINT32 *gpu, kwtPOINTER *cpu) {
    if (kwmIS_ERROR(_LockVideoNode(d->backNode, gpu, cpu))) return false;
    d->backBufferPhysAddr = *gpu;
    d->backBufferLogicalAddr = static_cast<kwtUINT *>(*cpu);
    return true;
}

bool _legacyPath(kwtPOINTER localDisplay, HALNativeWindowType Drawable) {
    __DRIdrawablePriv *d = _FindDrawable(_Display(localDisplay), Drawable);
    if (!d || !d->contextPriv) return false;
    _driLockAndRefresh(d->contextPriv);
    kwtUINT node = d->backNode;
    _driUnlock(d->contextPriv);
    return node == 0;
}

kweSTATUS kwoOS_SwapBuffersXwin(kwtPOINTER localDisplay, HALNativeWindowType Drawable, kwoSURF RenderTarget,
                                kwoSURF ResolveTarget, kwtPOINTER ResolveBits, kwtUINT *Width, kwtUINT *Height) {
    __DRIDisplay *display = _Display(localDisplay);
    __DRIdrawablePriv *d = _FindDrawable(display, Drawable);
    if (!d) return kwvSTATUS_OK;
    __DRIcontextPriv *context = d->contextPriv;
    _driLockAndRefresh(context);
    bool onScreen = _OnScreen(d);
    kwsPOINT origin{0, 0}, size{kwtINT32(*Width), kwtINT32(*Height)};
    kweSTATUS status =
        kwoSURF_ResolveRect(RenderTarget, onScreen ? display->renderTarget : ResolveTarget, &origin, &origin, &size);
    if (kwmIS_ERROR(status)) {
        _driUnlock(context);
        return status;
    }
    kwoHAL_Commit(nullptr, kwvFALSE);
    if (onScreen) {
        _driUnlock(context);
        _RefreshCursor(legacyCursor, display, Drawable);
        return status;
    }
    // Any other window, a covered full-screen one included, gets its clip
    // rectangles copied into the framebuffer.
    kwtUINT alignedWidth = 0, alignedHeight = 0;
    kwoSURF_GetAlignedSize(ResolveTarget, &alignedWidth, &alignedHeight, nullptr);
    if (d->drawableResize) {
        d->drawableResize = kwvFALSE;
    } else if (d->backNode == 0 && d->numClipRects > 0) {
        Destination fb{static_cast<std::uint8_t *>(display->linearAddr),
                       display->fbSize > 0 ? std::uint64_t(display->fbSize) : 0, d->wWidth};
        _CopyClipRects(d, static_cast<const std::uint8_t *>(ResolveBits), alignedWidth, alignedHeight, *Width,
                       *Height, fb);
    }
    *Width = kwtUINT(d->w);
    *Height = kwtUINT(d->h);
    _driUnlock(context);
    return status;
}

// The composited window's direct mode: one GPU resolve of the whole frame
// into the window's video memory, no CPU copy.  Anything that stands in its
// way sends the frame to the fallback.
kweSTATUS _SwapBuffersWithDirectMode(kwtPOINTER localDisplay, HALNativeWindowType Drawable, kwoSURF RenderTarget,
                                     kwoSURF ResolveTarget, kwtPOINTER, kwtUINT *Width, kwtUINT *Height) {
    __DRIDisplay *display = _Display(localDisplay);
    __DRIdrawablePriv *d = _FindDrawable(display, Drawable);
    if (!d) return kwvSTATUS_OK;
    if (d->fullScreenMode && !d->fullscreenCovered) return kwvSTATUS_INVALID_ARGUMENT;
    if (d->numClipRects != 1) return kwvSTATUS_INVALID_ARGUMENT;
    const drm_clip_rect_t &first = d->pClipRects[0];
    if (first.x1 != d->xWOrigin || first.y1 != d->yWOrigin || kwtUINT(first.x2 - first.x1) != *Width ||
        kwtUINT(first.y2 - first.y1) != *Height || first.x2 < first.x1 || first.y2 < first.y1)
        return kwvSTATUS_INVALID_ARGUMENT;

    __DRIcontextPriv *context = d->contextPriv;
    _driLockAndRefresh(context);
    kweSTATUS status = kwvSTATUS_INVALID_ARGUMENT;
    if (d->backNode && !d->drawableResize) {
        kwtUINT32 gpu = 0;
        kwtPOINTER cpu = nullptr;
        if (_LockBackNode(d, &gpu, &cpu)) {
            const std::int64_t B = _BytesPerPixel(display);
            // The wrapper must lie inside the node: the rectangle within its
            // aligned size.
            if (d->numClipRects != 0 && B > 0) {
                const drm_clip_rect_t &r = d->pClipRects[0];
                if (r.x1 < r.x2 && r.y1 < r.y2 && r.x2 <= d->wWidth && r.y2 <= d->wHeight) {
                    std::int64_t offset = (r.x1 + std::int64_t(r.y1) * d->wWidth) * B;
                    kwoSURF wrapper = _GetWrapSurface(ResolveTarget, gpu + kwtUINT32(offset),
                                                      static_cast<std::uint8_t *>(cpu) + offset, kwtUINT(r.x2 - r.x1),
                                                      kwtUINT(r.y2 - r.y1), kwtUINT(d->wWidth * B));
                    if (wrapper) {
                        status = kwoSURF_Resolve(RenderTarget, wrapper);
                        kwoHAL_Commit(nullptr, kwvFALSE);
                    }
                }
            }
            _UnlockVideoNode(d->backNode);
        }
        d->drawableResize = kwvFALSE;
    }
    _driUnlock(context);
    if (kwmIS_ERROR(status)) return status;
    ZELEXTDrawableFlush(display->dpy, unsigned(display->screen), unsigned(Drawable));
    _ReportDamage(display->dpy, Drawable, d);
    *Width = kwtUINT(d->w);
    *Height = kwtUINT(d->h);
    return kwvSTATUS_OK;
}

kweSTATUS kwoOS_SwapBuffersUnity(kwtPOINTER localDisplay, HALNativeWindowType Drawable, kwoSURF RenderTarget,
                                 kwoSURF ResolveTarget, kwtPOINTER ResolveBits, kwtUINT *Width, kwtUINT *Height) {
    __DRIDisplay *display = _Display(localDisplay);
    __DRIdrawablePriv *d = _FindDrawable(display, Drawable);
    if (_SwapBuffersWithDirectMode(localDisplay, Drawable, RenderTarget, ResolveTarget, ResolveBits, Width, Height) ==
        kwvSTATUS_OK)
        return kwvSTATUS_OK;
    if (!d) return kwvSTATUS_OK;

    bool onScreen = _OnScreen(d);
    kwsPOINT origin{0, 0}, size{kwtINT32(*Width), kwtINT32(*Height)};
    kweSTATUS status =
        kwoSURF_ResolveRect(RenderTarget, onScreen ? display->renderTarget : ResolveTarget, &origin, &origin, &size);
    if (kwmIS_ERROR(status)) return status;
    if (onScreen) {
        _RefreshCursor(compositedCursor, display, Drawable);
        return kwvSTATUS_OK;
    }
    kwoHAL_Commit(nullptr, kwvFALSE);
    __DRIcontextPriv *context = d->contextPriv;
    _driLockAndRefresh(context);
    if (d->backNode && !d->drawableResize) {
        kwtUINT32 gpu = 0;
        kwtPOINTER cpu = nullptr;
        if (_LockBackNode(d, &gpu, &cpu)) {
            kwtUINT alignedWidth = 0, alignedHeight = 0;
            kwoSURF_GetAlignedSize(ResolveTarget, &alignedWidth, &alignedHeight, nullptr);
            if (d->numClipRects > 0) {
                std::int64_t B = _BytesPerPixel(display);
                std::uint64_t nodeBytes =
                    d->wWidth > 0 && d->wHeight > 0 ? std::uint64_t(d->wWidth) * std::uint64_t(d->wHeight) * B : 0;
                _CopyClipRects(d, static_cast<const std::uint8_t *>(ResolveBits), alignedWidth, alignedHeight, *Width,
                               *Height, Destination{static_cast<std::uint8_t *>(cpu), nodeBytes, d->wWidth});
            }
            _UnlockVideoNode(d->backNode);
        }
    }
    _driUnlock(context);
    d->drawableResize = kwvFALSE;
    if (!d->fullScreenMode) _ReportDamage(display->dpy, Drawable, d);
    *Width = kwtUINT(d->w);
    *Height = kwtUINT(d->h);
    return kwvSTATUS_OK;
}

}  // namespace

extern "C" KW_EXPORT kweSTATUS kwoOS_SwapBuffers(kwtPOINTER localDisplay, HALNativeWindowType Drawable,
                                                 kwoSURF RenderTarget, kwoSURF ResolveTarget, kwtPOINTER ResolveBits,
                                                 kwtUINT *Width, kwtUINT *Height) {
    if (!localDisplay || !Width || !Height) return kwvSTATUS_INVALID_ARGUMENT;
    // A drawable that was never bound has no context, and so no lock.
    __DRIdrawablePriv *d = _FindDrawable(_Display(localDisplay), Drawable);
    if (!d) return kwvSTATUS_OK;
    if (!d->contextPriv) return kwvSTATUS_INVALID_OBJECT;
    if (_legacyPath(localDisplay, Drawable))
        return kwoOS_SwapBuffersXwin(localDisplay, Drawable, RenderTarget, ResolveTarget, ResolveBits, Width, Height);
    return kwoOS_SwapBuffersUnity(localDisplay, Drawable, RenderTarget, ResolveTarget, ResolveBits, Width, Height);
}
