// The two back-buffer pixmaps of a window drawable: X pixmaps of the
// window's size and depth that the X driver keeps in video memory, their
// nodes imported and locked, and a HAL wrapper over that memory so that the
// GPU can resolve a frame straight into a pixmap.
#include <cstdlib>
#include <utility>

#include "kw_hal_user_dri.h"

namespace {

constexpr unsigned kBackBufferFlag = 1;  // asks the X driver for video memory

kweSTATUS FailSlot(Display *dpy, Pixmap *resolvePixmap, kwoSURF *resolvePixmapSurface, kweSTATUS status) {
    if (*resolvePixmapSurface) kwoSURF_Destroy(*resolvePixmapSurface);
    *resolvePixmapSurface = nullptr;
    if (*resolvePixmap) XFreePixmap(dpy, *resolvePixmap);
    *resolvePixmap = 0;
    return status;
}

// A size of 0 takes the window's, as the server reports it now; asked only
// then.
void WindowSizeWhereZero(Display *dpy, Window win, kwtUINT *Width, kwtUINT *Height) {
    if (*Width != 0 && *Height != 0) return;
    kwtINT x = 0, y = 0, w = 0, h = 0;
    kwoOS_GetWindowInfo(dpy, win, &x, &y, &w, &h, nullptr, nullptr);
    if (*Width == 0) *Width = kwtUINT(w);
    if (*Height == 0) *Height = kwtUINT(h);
}

}  // namespace

kweSTATUS _createBackupPixmap(Display *dpy, Window win, Pixmap *resolvePixmap, kwoSURF *resolvePixmapSurface,
                              kwtUINT Width, kwtUINT Height, kwtUINT32 *backPixmapNode) {
    kwtUINT32 gpuAddress = 0;
    kwtPOINTER cpuAddress = nullptr;

    XWindowAttributes attributes;
    int depth = XGetWindowAttributes(dpy, win, &attributes) ? attributes.depth : DefaultDepth(dpy, DefaultScreen(dpy));
    WindowSizeWhereZero(dpy, win, &Width, &Height);

    if (*resolvePixmap) XFreePixmap(dpy, *resolvePixmap);
    *resolvePixmap = 0;
    // A size X cannot give a pixmap (a window that is gone reports 0) is
    // refused here rather than left to an asynchronous X error.
    if (Width == 0 || Height == 0 || Width > 65535 || Height > 65535)
        return FailSlot(dpy, resolvePixmap, resolvePixmapSurface, kwvSTATUS_OUT_OF_RESOURCES);
    *resolvePixmap = XCreatePixmap(dpy, win, Width, Height, unsigned(depth));
    if (!*resolvePixmap) return FailSlot(dpy, resolvePixmap, resolvePixmapSurface, kwvSTATUS_OUT_OF_RESOURCES);

    int screen = DefaultScreen(dpy);
    ZELEXTDrawableSetFlag(dpy, unsigned(screen), unsigned(*resolvePixmap), kBackBufferFlag);
    int px, py, pw, ph, numClipRects = 0, relX, relY;
    drm_clip_rect_t *clipRects = nullptr;
    unsigned alignedWidth, alignedHeight, stride = 0, physical, node = 0;
    ZELEXTDrawableInfo2(dpy, screen, *resolvePixmap, &px, &py, &pw, &ph, &numClipRects, &clipRects, &relX, &relY,
                        &alignedWidth, &alignedHeight, &stride, &node, &physical);
    std::free(clipRects);
    if (node == 0) return FailSlot(dpy, resolvePixmap, resolvePixmapSurface, kwvSTATUS_VERSION_MISMATCH);

    kweSTATUS status = LockVideoNodeRetrying(node, &gpuAddress, &cpuAddress);
    *backPixmapNode = node;
    if (kwmIS_ERROR(status)) return FailSlot(dpy, resolvePixmap, resolvePixmapSurface, kwvSTATUS_INVALID_OBJECT);

    kweSURF_FORMAT format;
    if (!PixmapFormatOfDepth(depth, &format))
        return FailSlot(dpy, resolvePixmap, resolvePixmapSurface, kwvSTATUS_NOT_SUPPORTED);
    status = kwoSURF_ConstructWrapper(nullptr, resolvePixmapSurface);
    if (status == kwvSTATUS_OK)
        status = kwoSURF_SetBuffer(*resolvePixmapSurface, kwvSURF_BITMAP, format, stride, cpuAddress, gpuAddress);
    if (status == kwvSTATUS_OK) status = kwoSURF_SetWindow(*resolvePixmapSurface, 0, 0, Width, Height);
    if (status == kwvSTATUS_OK) status = kwoSURF_SetOrientation(*resolvePixmapSurface, kwvORIENTATION_TOP_BOTTOM);
    if (status != kwvSTATUS_OK) return FailSlot(dpy, resolvePixmap, resolvePixmapSurface, status);
    return kwvSTATUS_OK;
}

kweSTATUS BuildBackBufferSlot(Display *dpy, __DRIdrawablePriv *d, int slot, kwtUINT Width, kwtUINT Height) {
    WindowSizeWhereZero(dpy, d->drawable, &Width, &Height);
    const kweSTATUS status = _createBackupPixmap(dpy, d->drawable, &d->resolvePixmap[slot],
                                                 &d->resolvePixmapSurface[slot], Width, Height, &d->backPixmapNode[slot]);
    const bool built = status == kwvSTATUS_OK;
    d->slotWidth[slot] = built ? kwtINT(Width) : 0;
    d->slotHeight[slot] = built ? kwtINT(Height) : 0;
    return status;
}

void _releaseBackupPixmap(Display *dpy, Pixmap *resolvePixmap, kwoSURF *resolvePixmapSurface,
                          kwtUINT32 *backPixmapNode) {
    if (*backPixmapNode) {
        // The GPU may still be resolving a frame into the slot: its handle
        // lives until the unlock has passed.
        UnlockAndFreeVideoNode(*backPixmapNode);
        *backPixmapNode = 0;
    }
    if (*resolvePixmapSurface) {
        kwoSURF_Destroy(*resolvePixmapSurface);
        *resolvePixmapSurface = nullptr;
    }
    if (*resolvePixmap) {
        if (dpy) {
            XSync(dpy, False);
            XFreePixmap(dpy, *resolvePixmap);
        }
        *resolvePixmap = 0;
    }
}

extern "C" KW_EXPORT kweSTATUS kwoOS_ResizeWindow(kwtPOINTER localDisplay, HALNativeWindowType Drawable,
                                                  kwtUINT Width, kwtUINT Height) {
    if (!localDisplay) return kwvSTATUS_INVALID_ARGUMENT;
    __DRIdrawablePriv *d = _FindDrawable(DisplayOf(localDisplay), Drawable);
    if (!d) return kwvSTATUS_NOT_FOUND;
    Display *dpy = d->display ? d->display->dpy : nullptr;
    for (int slot = 0; slot < kwvBACK_BUFFER_SLOTS; ++slot) {
        // The pixmap a pending generic swap copies from outlives its slot
        // until that copy has left.
        if (d->swapLockHolder && d->busy[slot] && !d->pendingCopyPixmap)
            d->pendingCopyPixmap = std::exchange(d->resolvePixmap[slot], 0);
        _releaseBackupPixmap(dpy, &d->resolvePixmap[slot], &d->resolvePixmapSurface[slot], &d->backPixmapNode[slot]);
        d->slotWidth[slot] = d->slotHeight[slot] = 0;
        if (dpy) BuildBackBufferSlot(dpy, d, slot, Width, Height);
        if (!d->resolvePixmapSurface[slot] || !d->resolvePixmap[slot]) return kwvSTATUS_OUT_OF_MEMORY;
    }
    return kwvSTATUS_OK;
}
