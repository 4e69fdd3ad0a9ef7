// The generic asynchronous swap: the GPU resolves the frame into the
// drawable's current back-buffer pixmap and the X server copies that pixmap
// into the window; no pixel passes through the CPU.  It returns holding the
// hardware lock, which kwoOS_DrawSurface gives back with the slot; the copy
// request leaves once the lock is given back.  And the direct-draw entry
// points, which only pass on a flush.
#include <algorithm>
#include <atomic>
#include <utility>

#include "kw_hal_user_dri.h"

namespace {

// The generic swap this process has pending: at most one, as it holds
// drmMutex.  Only the thread that holds drmMutex writes them; any thread
// reads them to tell whether that thread is itself.
std::atomic<__DRIdrawablePriv *> pendingSwap{nullptr};
std::atomic<pthread_t> pendingSwapThread{};

}  // namespace

kwtBOOL CompletePendingSwap(__DRIdrawablePriv *d) {
    const int i = d->workerBufferIndex;
    if (!d->swapLockHolder || !d->busy[i]) return kwvFALSE;
    d->busy[i] = 0;
    d->workerBufferIndex = (i + 1) % kwvBACK_BUFFER_SLOTS;
    pendingSwap.store(nullptr, std::memory_order_relaxed);
    pendingSwapThread.store(pthread_t{}, std::memory_order_relaxed);
    _driUnlock(std::exchange(d->swapLockHolder, nullptr));
    // The copy request leaves once the lock is given back: a server that
    // takes the lock before it reads its clients' requests would otherwise
    // stop reading while this connection's output waits to be written.  It
    // copies the same pixels either way: the slot is not written again
    // before the next completion but one.
    Display *dpy = d->display->dpy;
    const Pixmap detached = std::exchange(d->pendingCopyPixmap, 0);
    const Pixmap source = detached ? detached : d->resolvePixmap[i];
    if (!d->directResolve[i] && source && dpy) {
        XCopyArea(dpy, source, d->drawable, d->windowGC, 0, 0, unsigned(d->swapWidth[i]), unsigned(d->swapHeight[i]),
                  0, 0);
        if (detached) XFreePixmap(dpy, detached);
        XFlush(dpy);
    }
    return kwvTRUE;
}

__DRIdrawablePriv *ThisThreadsPendingSwap() {
    if (!pthread_equal(pendingSwapThread.load(std::memory_order_relaxed), pthread_self())) return nullptr;
    return pendingSwap.load(std::memory_order_relaxed);
}

kwtBOOL CompleteThisThreadsPendingSwap() {
    __DRIdrawablePriv *d = ThisThreadsPendingSwap();
    return d ? CompletePendingSwap(d) : kwvFALSE;
}

extern "C" {

KW_EXPORT kweSTATUS kwoOS_SwapBuffersGeneric_Async(kwtPOINTER localDisplay, HALNativeWindowType Drawable,
                                                   kwoSURF RenderTarget, kwoSURF, kwtPOINTER, kwtUINT *Width,
                                                   kwtUINT *Height, kwtRESOLVE_RECT resolveRect) {
    // Without a frame there is nothing to present: refused before the lock
    // is taken, rather than reported as presented.
    if (!Drawable || !localDisplay || !RenderTarget || !Width || !Height || !resolveRect)
        return kwvSTATUS_INVALID_ARGUMENT;
    __DRIdrawablePriv *d = _FindDrawable(DisplayOf(localDisplay), Drawable);
    if (!d) return kwvSTATUS_NOT_FOUND;
    // A drawable never bound, or whose context has since been made current
    // on another drawable, has no lock to take and no state to refresh.
    __DRIcontextPriv *context = BoundContext(d);
    if (!context) return kwvSTATUS_INVALID_OBJECT;
    CompleteThisThreadsPendingSwap();  // a swap whose completion never came
    _driUpdateLock(context);

    kweSTATUS status = kwvSTATUS_OK;
    if (d->numClipRects <= 0) {
        NoteRoute(d, kwvROUTE_SKIPPED, *Width, *Height);
        status = kwvSTATUS_SKIP;
    } else {
        const int i = d->workerBufferIndex;
        kwoSURF target = d->resolvePixmapSurface[i];
        d->directResolve[i] = kwvFALSE;
        // A window without video memory that shows over the whole screen
        // goes onto the on-screen render target; any other, or one without
        // a render target (none was built at the last bind, or a context
        // was destroyed since), through its slot.  No more of the frame
        // than its target holds: a larger frame would have its resolve
        // refused, and the server would copy whatever the slot held before.
        kwsPOINT size{kwtINT32(std::min<kwtUINT>(*Width, kwtUINT(d->slotWidth[i]))),
                      kwtINT32(std::min<kwtUINT>(*Height, kwtUINT(d->slotHeight[i])))};
        if (d->backNode == 0 && GoesOnScreen(d)) {
            target = d->display->renderTarget;
            d->directResolve[i] = kwvTRUE;
            size = OnScreenSize(d->display, *Width, *Height);
        }
        if (!target) {
            KW_WARN_ONCE(&d->warned, kwvONCE_SLOT,
                         "window 0x%lx: back-buffer slot %d has no surface: frame not presented",
                         (unsigned long)Drawable, i);
            status = kwvSTATUS_INVALID_ARGUMENT;
        } else {
            NoteRoute(d, d->directResolve[i] ? kwvROUTE_GENERIC_FULLSCREEN : kwvROUTE_GENERIC, *Width, *Height);
            kwsPOINT origin{0, 0};
            WarnIfFailed(d, kwvONCE_GENERIC_RESOLVE, "the resolve function",
                         resolveRect(RenderTarget, target, &origin, &origin, &size));
            d->swapWidth[i] = kwtINT(size.x);
            d->swapHeight[i] = kwtINT(size.y);
            *Width = kwtUINT(d->w);
            *Height = kwtUINT(d->h);
            d->busy[i] = 1;
            d->swapLockHolder = context;
            pendingSwap.store(d, std::memory_order_relaxed);
            pendingSwapThread.store(pthread_self(), std::memory_order_relaxed);
            return kwvSTATUS_OK;  // the lock stays held until kwoOS_DrawSurface
        }
    }
    *Width = kwtUINT(d->w);
    *Height = kwtUINT(d->h);
    _driUnlock(context);
    return status;
}

KW_EXPORT kweSTATUS kwoOS_DrawSurface(kwtPOINTER localDisplay, HALNativeWindowType Drawable) {
    if (!Drawable || !localDisplay) return kwvSTATUS_INVALID_ARGUMENT;
    __DRIdrawablePriv *d = _FindDrawable(DisplayOf(localDisplay), Drawable);
    if (!d) return kwvSTATUS_INVALID_OBJECT;
    // Only a pending generic swap holds the lock this gives back.
    if (!CompletePendingSwap(d)) return kwvSTATUS_INVALID_OBJECT;
    return kwvSTATUS_OK;
}

KW_EXPORT kweSTATUS kwoOS_DrawImage(HALNativeDisplayType Display, HALNativeWindowType Window, kwtINT Left, kwtINT Top,
                                    kwtINT Right, kwtINT Bottom, kwtINT Width, kwtINT Height, kwtINT BitsPerPixel,
                                    kwtPOINTER Bits) {
    // The all-zero call with no pixels is the EGL library's request to show
    // the window's contents: screen 0, whatever the display's default.
    if (Display && !Left && !Top && !Right && !Bottom && !Width && !Height && !BitsPerPixel && !Bits)
        ZELEXTDrawableFlush(Display, 0, unsigned(Window));
    return kwvSTATUS_OK;
}

KW_EXPORT kweSTATUS kwoOS_DrawImageEx(HALNativeDisplayType Display, HALNativeWindowType Window, kwtINT Left,
                                      kwtINT Top, kwtINT Right, kwtINT Bottom, kwtINT Width, kwtINT Height,
                                      kwtINT BitsPerPixel, kwtPOINTER Bits, kweSURF_FORMAT) {
    return kwoOS_DrawImage(Display, Window, Left, Top, Right, Bottom, Width, Height, BitsPerPixel, Bits);
}

}  // extern "C"
