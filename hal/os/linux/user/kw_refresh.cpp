// Keeping a drawable's record in step with the X server: the stamp test,
// the refresh from both extensions, full-screen coverage, and the two ways
// of taking the hardware lock that include a refresh.
//
// No X request is made while either DRM lock is held: the drawable lock
// and the hardware lock are given back around every request.
#include <xf86drm.h>

#include <algorithm>
#include <cstdlib>

#include "kw_hal_user_dri.h"

namespace {

// Refreshes of one slow-path lock: a server that keeps changing the
// drawable cannot hold the caller for good; it takes the lock to do so, so
// the next lock goes through the kernel and looks again.
constexpr int kMaxRefreshPasses = 8;

drm_hw_lock_t *HardwareLock(const __DRIdrawablePriv *d) { return &d->display->pSAREA->lock; }
drm_context_t ContextHandle(const __DRIdrawablePriv *d) { return d->contextPriv->hHWContext; }

void FreeClipRects(kwtINT *count, drm_clip_rect_t **rects) {
    *count = 0;
    std::free(*rects);
    *rects = nullptr;
}

// Bytes per row of the window's memory: the server's stride, or, from a
// server that gives none, the aligned width in the window's own pixels.
kwtUINT RowBytes(const __DRIdrawablePriv *d, unsigned alignedWidth, unsigned stride) {
    if (stride) return stride;
    const kwtUINT64 bytes = kwtUINT64(alignedWidth) * kwtUINT64(BytesPerPixelOfFormat(d->windowFormat));
    return kwtUINT(std::min<kwtUINT64>(bytes, 0xFFFFFFFFu));
}

// The record's node handle holds one reference of the HAL's import count.
// `node` is a fresh import with the rows its reply reported.  An import of
// the node already held (the HAL hands out the same handle for a name it
// holds) gives its extra reference back and may narrow the node's bound but
// never widen it; any other replaces the handle and its bound.
void AdoptBackNode(__DRIdrawablePriv *d, kwtUINT32 node, kwtUINT rowBytes, unsigned alignedHeight) {
    const kwtUINT64 bytes = kwtUINT64(rowBytes) * alignedHeight;
    if (node && node == d->backNode) {
        _FreeVideoNode(node);
        d->backNodeBytes = std::min(d->backNodeBytes, bytes);
        return;
    }
    if (d->backNode) _FreeVideoNode(d->backNode);
    d->backNode = node;
    d->backNodeBytes = node ? bytes : 0;
}

// The server's coverage answer for the drawable, asked with no lock held;
// kwvCOVERAGE_UNKNOWN when there is none (an X error, or no zelext).
int AskCoverage(const __DRIdrawablePriv *d) {
    int covered = 0;
    if (!ZELEXTQueryFULLScreenInfo(d->display->dpy, d->screen, d->drawable, &covered)) covered = kwvCOVERAGE_UNKNOWN;
    KW_LOG(kwvLOG_DEBUG, "coverage window=0x%lx covered=%d", (unsigned long)d->drawable, covered);
    return covered;
}

// A context whose drawable is not bound to it (any more) has nothing to
// refresh: its lock is taken as _driLock takes it, always with its own
// handle, which _driUnlock gives back.
bool RefreshesBoundDrawable(const __DRIcontextPriv *context) {
    const __DRIdrawablePriv *d = context->drawablePriv;
    return d && d->contextPriv == context && d->pStamp;
}

}  // namespace

// An index the table does not have leaves the drawable on its own stamp, as
// after a failed query.
void PointStamp(__DRIdrawablePriv *d) {
    d->pStamp = d->index < SAREA_MAX_DRAWABLES ? &d->display->pSAREA->drawableTable[d->index].stamp : &d->lastStamp;
}

void _UpdateDrawableInfoDrawableInfo(__DRIdrawablePriv *drawable) {
    __DRIdrawablePriv *d = drawable;
    Display *dpy = d->display->dpy;
    d->fullscreenCovered = kwvCOVERAGE_UNKNOWN;  // the answer was of the window as it was
    UnlockDrawable(d);
    FreeClipRects(&d->numBackClipRects, &d->pBackClipRects);

    int x, y, w, h, numClipRects = 0;
    drm_clip_rect_t *clipRects = nullptr;
    unsigned index = d->index, stamp = d->lastStamp;
    if (!XF86DRIGetDrawableInfo(dpy, d->screen, d->drawable, &index, &stamp, &x, &y, &w, &h, &numClipRects,
                                &clipRects, &d->backX, &d->backY, &d->numBackClipRects, &d->pBackClipRects)) {
        FreeClipRects(&d->numClipRects, &d->pClipRects);
        d->pStamp = &d->lastStamp;
        d->numBackClipRects = 0, d->pBackClipRects = nullptr;
        WarnXFailure(d, kwvONCE_DRI_INFO, "XF86DRIGetDrawableInfo");
        LockDrawable(d);
        return;
    }
    d->index = index;
    d->lastStamp = stamp;
    PointStamp(d);
    std::free(clipRects);
    FreeClipRects(&d->numClipRects, &d->pClipRects);

    const kwtINT oldW = d->w, oldH = d->h;
    unsigned alignedWidth = unsigned(d->wWidth), alignedHeight = unsigned(d->wHeight), stride = 0, nodeName = 0;
    if (!ZELEXTDrawableInfo(dpy, d->screen, d->drawable, &d->x, &d->y, &d->w, &d->h, &d->numClipRects,
                            &d->pClipRects, &d->xWOrigin, &d->yWOrigin, &alignedWidth, &alignedHeight, &stride,
                            &nodeName, &d->backBufferPhysAddr))
        WarnXFailure(d, kwvONCE_ZEL_INFO, "ZELEXTDrawableInfo");
    d->wWidth = kwtINT(alignedWidth), d->wHeight = kwtINT(alignedHeight);
    d->wStride = RowBytes(d, alignedWidth, stride);
    if (d->w != oldW || d->h != oldH) kwoOS_ResizeWindow(d->display, d->drawable, kwtUINT(d->w), kwtUINT(d->h));

    // Imported before the old handle goes back, so that the same node keeps
    // its handle and its bound.
    kwtUINT32 node = 0;
    if (nodeName != 0) {
        d->nodeName = nodeName;
        const kweSTATUS imported = kwoHAL_ImportVideoMemory(nodeName, &node);
        if (kwmIS_ERROR(imported)) node = 0;
        WarnIfFailed(d, kwvONCE_IMPORT, "kwoHAL_ImportVideoMemory", imported);
    }
    AdoptBackNode(d, node, d->wStride, alignedHeight);
    NoteRefresh(d, "dri+zelext");
    LockDrawable(d);
}

void _FullScreenCovered(__DRIdrawablePriv *drawable) {
    drawable->fullscreenCovered = kwvCOVERAGE_UNKNOWN;
    UnlockDrawable(drawable);
    drawable->fullscreenCovered = AskCoverage(drawable);
    LockDrawable(drawable);
}

void _ZelGetLock(__DRIdrawablePriv *drawable) {
    __DRIdrawablePriv *d = drawable;
    const kwtINT entryW = d->w, entryH = d->h;
    drmGetLock(d->fd, ContextHandle(d), drmLockFlags(0));
    // The lock is given back around each request, so the server may change
    // the drawable meanwhile (it changes the stamp under the lock): look
    // again while the stamp moved, or the record would stay stale and later
    // fast-path locks would never notice.
    bool refreshed = false;
    for (int pass = 0; pass < kMaxRefreshPasses; ++pass) {
        if (StampChanged(d)) {
            _driLightUnlock(d->fd, HardwareLock(d), ContextHandle(d));
            LockDrawable(d);
            if (StampChanged(d)) {
                _UpdateDrawableInfoDrawableInfo(d);
                refreshed = true;
            }
            UnlockDrawable(d);
            _driLightLock(d->fd, HardwareLock(d), ContextHandle(d));
        }
        _driLightUnlock(d->fd, HardwareLock(d), ContextHandle(d));
        LockDrawable(d);
        _FullScreenCovered(d);
        UnlockDrawable(d);
        _driLightLock(d->fd, HardwareLock(d), ContextHandle(d));
        if (!StampChanged(d)) break;
    }
    if (d->w != entryW || d->h != entryH) d->drawableResize = kwvTRUE;
    if (refreshed) d->fullScreenMode = FillsScreen(d);
}

void _driLockAndRefresh(__DRIcontextPriv *context) {
    if (!RefreshesBoundDrawable(context)) {
        _driLock(context);
        return;
    }
    TakeDrmMutex();
    if (!context->initialized) {
        NoteLock(context->hHWContext, false);
        _ZelGetLock(context->drawablePriv);
        context->initialized = kwvTRUE;
        return;
    }
    const bool fastPath = _driTryLightLock(context->hwLock, context->hHWContext);
    NoteLock(context->hHWContext, fastPath);
    if (!fastPath) _ZelGetLock(context->drawablePriv);
}

void _driUpdateLock(__DRIcontextPriv *context) {
    kwtINT entryW = -1, entryH = -1;
    kwtUINT node = 0;  // this call's import, kept across passes
    kwtUINT nodeRowBytes = 0;  // the rows its reply reported
    unsigned nodeHeight = 0;
    for (;;) {
        const bool fastPath = LockReportingFastPath(context);
        __DRIdrawablePriv *d = context->drawablePriv;
        if (!d || d->contextPriv != context) return;
        Display *dpy = d->display->dpy;
        if (entryW == -1 && entryH == -1) entryW = d->w, entryH = d->h;
        // Another party held the lock since this context last had it: the
        // screen may have changed over the window, as the synchronous
        // swap's slow path assumes.
        if (!fastPath) d->fullscreenCovered = kwvCOVERAGE_UNKNOWN;

        if (d->pStamp && !StampChanged(d)) {
            _driUnlock(context);
            FreeClipRects(&d->numClipRects, &d->pClipRects);
            unsigned alignedWidth = unsigned(d->wWidth), alignedHeight = unsigned(d->wHeight), stride = 0, fresh = 0;
            if (!ZELEXTDrawableInfo2(dpy, d->screen, d->drawable, &d->x, &d->y, &d->w, &d->h, &d->numClipRects,
                                     &d->pClipRects, &d->xWOrigin, &d->yWOrigin, &alignedWidth, &alignedHeight,
                                     &stride, &fresh, &d->backBufferPhysAddr))
                WarnXFailure(d, kwvONCE_ZEL_INFO, "ZELEXTDrawableInfo2");
            d->wWidth = kwtINT(alignedWidth), d->wHeight = kwtINT(alignedHeight);
            d->wStride = RowBytes(d, alignedWidth, stride);
            // The generic swap asks no coverage of its own on every frame: a
            // window that could go onto the screen is asked once, and again
            // after each change and each lock another party held between.
            if (d->fullscreenCovered == kwvCOVERAGE_UNKNOWN && d->display->renderTarget && ClipIsWholeScreen(d))
                d->fullscreenCovered = AskCoverage(d);
            // A pass that imported again gives back the import of the pass
            // before it: the call holds one reference at most.
            if (fresh) {
                if (node) _FreeVideoNode(node);
                node = fresh, nodeRowBytes = d->wStride, nodeHeight = alignedHeight;
            }
            _driLock(context);
            if (!StampChanged(d)) {
                AdoptBackNode(d, node, nodeRowBytes, nodeHeight);
                if (d->w != entryW || d->h != entryH) d->drawableResize = kwvTRUE;
                d->fullScreenMode = FillsScreen(d);
                NoteRefresh(d, "zelext");
                return;
            }
        }
        _driUnlock(context);
        FreeClipRects(&d->numClipRects, &d->pClipRects);
        FreeClipRects(&d->numBackClipRects, &d->pBackClipRects);
        d->fullscreenCovered = kwvCOVERAGE_UNKNOWN;  // of the window as it was
        unsigned index = d->index, stamp = d->lastStamp;
        if (XF86DRIGetDrawableInfo(dpy, d->screen, d->drawable, &index, &stamp, &d->x, &d->y, &d->w, &d->h,
                                   &d->numClipRects, &d->pClipRects, &d->backX, &d->backY, &d->numBackClipRects,
                                   &d->pBackClipRects)) {
            d->index = index, d->lastStamp = stamp;
            PointStamp(d);
            NoteRefresh(d, "dri");
        } else {
            d->pStamp = &d->lastStamp;
            d->numClipRects = d->numBackClipRects = 0;
            d->pClipRects = d->pBackClipRects = nullptr;
            WarnXFailure(d, kwvONCE_DRI_INFO, "XF86DRIGetDrawableInfo");
        }
    }
}
