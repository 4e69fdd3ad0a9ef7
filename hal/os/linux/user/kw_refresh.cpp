// Keeping a drawable's record in step with the X server: the stamp test,
// the refresh from both extensions, full-screen coverage, and the two ways
// of taking the hardware lock that include a refresh.
//
// No X request is made while either DRM lock is held: the drawable lock
// and the hardware lock are given back around every request.
#include <xf86drm.h>

#include <cstdlib>

#include "kw_hal_user_dri.h"

namespace {

drm_hw_lock_t *_HardwareLock(const __DRIdrawablePriv *d) { return &d->display->pSAREA->lock; }
drm_hw_lock_t *_DrawableLock(const __DRIdrawablePriv *d) { return &d->display->pSAREA->drawable_lock; }
unsigned _LockId(const __DRIdrawablePriv *d) { return unsigned(d->drawLockID); }
drm_context_t _Context(const __DRIdrawablePriv *d) { return d->contextPriv->hHWContext; }
kwtUINT _Stamp(const __DRIdrawablePriv *d) { return __atomic_load_n(d->pStamp, __ATOMIC_ACQUIRE); }

void _FreeClipRects(kwtINT *count, drm_clip_rect_t **rects) {
    *count = 0;
    std::free(*rects);
    *rects = nullptr;
}

// The record's node handle holds one reference of the HAL's import count;
// it is given back whenever the handle is replaced (a new import of the
// same name yields the same handle with one more reference).
void _ReleaseBackNode(__DRIdrawablePriv *d) {
    if (d->backNode) _FreeVideoNode(d->backNode);
    d->backNode = 0;
}

}  // namespace

// An index the table does not have leaves the drawable on its own stamp, as
// after a failed query.
void _PointStamp(__DRIdrawablePriv *d) {
    d->pStamp = d->index < SAREA_MAX_DRAWABLES ? &d->display->pSAREA->drawableTable[d->index].stamp : &d->lastStamp;
}

void _UpdateDrawableInfoDrawableInfo(__DRIdrawablePriv *drawable) {
    __DRIdrawablePriv *d = drawable;
    Display *dpy = d->display->dpy;
    _driSpinUnlock(_DrawableLock(d), _LockId(d));
    _FreeClipRects(&d->numBackClipRects, &d->pBackClipRects);

    int x, y, w, h, numClipRects = 0;
    drm_clip_rect_t *clipRects = nullptr;
    unsigned index = d->index, stamp = d->lastStamp;
    if (!XF86DRIGetDrawableInfo(dpy, d->screen, d->drawable, &index, &stamp, &x, &y, &w, &h, &numClipRects,
                                &clipRects, &d->backX, &d->backY, &d->numBackClipRects, &d->pBackClipRects)) {
        _FreeClipRects(&d->numClipRects, &d->pClipRects);
        d->pStamp = &d->lastStamp;
        d->numBackClipRects = 0, d->pBackClipRects = nullptr;
        _driSpinLock(_DrawableLock(d), _LockId(d));
        return;
    }
    d->index = index;
    d->lastStamp = stamp;
    _PointStamp(d);
    std::free(clipRects);
    _FreeClipRects(&d->numClipRects, &d->pClipRects);

    const kwtINT oldW = d->w, oldH = d->h;
    unsigned alignedWidth = unsigned(d->wWidth), alignedHeight = unsigned(d->wHeight), stride = 0, nodeName = 0;
    ZELEXTDrawableInfo(dpy, d->screen, d->drawable, &d->x, &d->y, &d->w, &d->h, &d->numClipRects, &d->pClipRects,
                       &d->xWOrigin, &d->yWOrigin, &alignedWidth, &alignedHeight, &stride, &nodeName,
                       &d->backBufferPhysAddr);
    d->wWidth = kwtINT(alignedWidth), d->wHeight = kwtINT(alignedHeight);
    if (d->w != oldW || d->h != oldH) kwoOS_ResizeWindow(d->display, d->drawable, kwtUINT(d->w), kwtUINT(d->h));

    _ReleaseBackNode(d);
    if (nodeName != 0) {
        d->nodeName = nodeName;
        kwoHAL_ImportVideoMemory(nodeName, &d->backNode);
    }
    _driSpinLock(_DrawableLock(d), _LockId(d));
}

void _FullScreenCovered(__DRIdrawablePriv *drawable) {
    drawable->fullscreenCovered = 0;
    _driSpinUnlock(_DrawableLock(drawable), _LockId(drawable));
    drawable->fullscreenCovered = ZELEXTFULLScreenInfo(drawable->display->dpy, drawable->screen, drawable->drawable);
    _driSpinLock(_DrawableLock(drawable), _LockId(drawable));
}

void _ZelGetLock(__DRIdrawablePriv *drawable) {
    __DRIdrawablePriv *d = drawable;
    const kwtINT entryW = d->w, entryH = d->h;
    drmGetLock(d->fd, _Context(d), drmLockFlags(0));
    if (_Stamp(d) != d->lastStamp) {
        _driLightUnlock(d->fd, _HardwareLock(d), _Context(d));
        _driSpinLock(_DrawableLock(d), _LockId(d));
        if (_Stamp(d) != d->lastStamp) _UpdateDrawableInfoDrawableInfo(d);
        _driSpinUnlock(_DrawableLock(d), _LockId(d));
        _driLightLock(d->fd, _HardwareLock(d), _Context(d));
    }
    _driLightUnlock(d->fd, _HardwareLock(d), _Context(d));
    _driSpinLock(_DrawableLock(d), _LockId(d));
    _FullScreenCovered(d);
    _driSpinUnlock(_DrawableLock(d), _LockId(d));
    _driLightLock(d->fd, _HardwareLock(d), _Context(d));
    if (d->w != entryW || d->h != entryH) {
        d->drawableResize = kwvTRUE;
        d->fullScreenMode = d->display->width == entryW && d->display->height == entryH;
    }
}

void _driLockAndRefresh(__DRIcontextPriv *context) {
    pthread_mutex_lock(&drmMutex);
    if (!context->initialized) {
        _ZelGetLock(context->drawablePriv);
        context->initialized = kwvTRUE;
        return;
    }
    if (!_driTryLightLock(context->hwLock, context->hHWContext)) _ZelGetLock(context->drawablePriv);
}

void _driUpdateLock(__DRIcontextPriv *context) {
    kwtINT entryW = -1, entryH = -1;
    kwtUINT node = 0;  // this call's import, kept across passes
    for (;;) {
        _driLock(context);
        __DRIdrawablePriv *d = context->drawablePriv;
        if (!d) return;
        Display *dpy = d->display->dpy;
        if (entryW == -1 && entryH == -1) entryW = d->w, entryH = d->h;

        if (d->pStamp && _Stamp(d) == d->lastStamp) {
            _driUnlock(context);
            _FreeClipRects(&d->numClipRects, &d->pClipRects);
            unsigned alignedWidth = unsigned(d->wWidth), alignedHeight = unsigned(d->wHeight), stride = 0, fresh = 0;
            ZELEXTDrawableInfo2(dpy, d->screen, d->drawable, &d->x, &d->y, &d->w, &d->h, &d->numClipRects,
                                &d->pClipRects, &d->xWOrigin, &d->yWOrigin, &alignedWidth, &alignedHeight, &stride,
                                &fresh, &d->backBufferPhysAddr);
            d->wWidth = kwtINT(alignedWidth), d->wHeight = kwtINT(alignedHeight);
            // A pass that imported again gives back the import of the pass
            // before it: the call holds one reference at most.
            if (fresh) {
                if (node) _FreeVideoNode(node);
                node = fresh;
            }
            _driLock(context);
            if (_Stamp(d) == d->lastStamp) {
                _ReleaseBackNode(d);
                d->backNode = node;
                if (d->w != entryW || d->h != entryH) d->drawableResize = kwvTRUE;
                d->fullScreenMode = d->display->width == entryW && d->display->height == entryH;
                return;
            }
        }
        _driUnlock(context);
        _FreeClipRects(&d->numClipRects, &d->pClipRects);
        _FreeClipRects(&d->numBackClipRects, &d->pBackClipRects);
        unsigned index = d->index, stamp = d->lastStamp;
        if (XF86DRIGetDrawableInfo(dpy, d->screen, d->drawable, &index, &stamp, &d->x, &d->y, &d->w, &d->h,
                                   &d->numClipRects, &d->pClipRects, &d->backX, &d->backY, &d->numBackClipRects,
                                   &d->pBackClipRects)) {
            d->index = index, d->lastStamp = stamp;
            _PointStamp(d);
        } else {
            d->pStamp = &d->lastStamp;
            d->numClipRects = d->numBackClipRects = 0;
            d->pClipRects = d->pBackClipRects = nullptr;
        }
    }
}
