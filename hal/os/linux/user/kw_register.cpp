// Registering and removing EGL contexts and window drawables: the
// server-side XFree86-DRI objects, the records at the head of the display's
// lists, and for a drawable its graphics context and back-buffer pixmaps.
#include <X11/extensions/Xfixes.h>

#include <cstdlib>

#include "kw_hal_user_dri.h"

extern "C" {

KW_EXPORT kweSTATUS kwoOS_CreateContext(kwtPOINTER localDisplay, kwtPOINTER Context) {
    if (!localDisplay) return kwvSTATUS_INVALID_ARGUMENT;
    __DRIDisplay *display = DisplayOf(localDisplay);
    // A context takes the hardware lock in the shared area: none without it.
    if (!DRIConnectionComplete(display)) {
        KW_WARN_ONCE(&display->warned, kwvONCE_NO_DRI,
                     "kwoOS_CreateContext: no context: this display has no direct rendering (see its dri warning)");
        return kwvSTATUS_NOT_SUPPORTED;
    }
    auto *c = static_cast<__DRIcontextPriv *>(std::calloc(1, sizeof(__DRIcontextPriv)));
    if (!c) {
        KW_LOG(kwvLOG_ERROR, "kwoOS_CreateContext: no memory for the context record");
        return kwvSTATUS_OUT_OF_RESOURCES;
    }
    XID contextID = 0;
    drm_context_t hHWContext = 0;
    if (!XF86DRICreateContextWithConfig(display->dpy, display->screen, 0, &contextID, &hHWContext)) {
        KW_LOG(kwvLOG_ERROR, "kwoOS_CreateContext: the X server refused a DRI context");
        std::free(c);
        return kwvSTATUS_OUT_OF_RESOURCES;
    }
    c->contextID = contextID;
    c->hHWContext = hHWContext;
    c->eglContext = Context;
    c->hwLock = &display->pSAREA->lock;
    c->fd = display->drmFd;
    c->next = display->contextStack;
    display->contextStack = c;
    KW_LOG(kwvLOG_INFO, "context registered key=%p hw-context=%u id=0x%lx", Context, unsigned(hHWContext),
           (unsigned long)contextID);
    return kwvSTATUS_OK;
}

KW_EXPORT kweSTATUS kwoOS_DestroyContext(kwtPOINTER localDisplay, kwtPOINTER Context) {
    if (!localDisplay) return kwvSTATUS_INVALID_ARGUMENT;
    __DRIDisplay *display = DisplayOf(localDisplay);
    // A generic swap this thread still has pending holds drmMutex: it is
    // completed first, or the lock below would wait for itself.
    CompleteThisThreadsPendingSwap();
    for (__DRIcontextPriv **link = &display->contextStack; *link; link = &(*link)->next) {
        __DRIcontextPriv *c = *link;
        if (c->eglContext != Context) continue;
        _driLock(c);
        _driUnlock(c);
        XF86DRIDestroyContext(display->dpy, display->screen, c->contextID);
        *link = c->next;
        // Nothing may point at the record once it is freed.
        if (display->activeContext == c) display->activeContext = nullptr;
        for (__DRIdrawablePriv *d = display->drawableStack; d; d = d->next)
            if (d->contextPriv == c) d->contextPriv = nullptr;
        KW_LOG(kwvLOG_INFO, "context released key=%p hw-context=%u", Context, unsigned(c->hHWContext));
        std::free(c);
        break;
    }
    _DestroyOnScreenSurfaceWrapper(display);
    return kwvSTATUS_OK;
}

KW_EXPORT kweSTATUS kwoOS_CreateDrawable(kwtPOINTER localDisplay, HALNativeWindowType Drawable) {
    if (!localDisplay) return kwvSTATUS_INVALID_ARGUMENT;
    __DRIDisplay *display = DisplayOf(localDisplay);
    Display *dpy = display->dpy;
    auto *d = static_cast<__DRIdrawablePriv *>(std::calloc(1, sizeof(__DRIdrawablePriv)));
    if (!d) {
        KW_LOG(kwvLOG_ERROR, "kwoOS_CreateDrawable: no memory for the drawable record");
        return kwvSTATUS_OUT_OF_RESOURCES;
    }
    drm_drawable_t hHWDrawable = 0;
    if (!dpy || !XF86DRICreateDrawable(dpy, display->screen, Drawable, &hHWDrawable)) {
        KW_LOG(kwvLOG_ERROR, "kwoOS_CreateDrawable: the X server refused a DRI drawable for window 0x%lx",
               (unsigned long)Drawable);
        std::free(d);
        return kwvSTATUS_OUT_OF_RESOURCES;
    }
    d->hHWDrawable = hHWDrawable;
    d->drawable = Drawable;
    d->display = display;
    // A window's visual is fixed at its creation: its pixel format is read
    // once, here, with its place (a window that is gone keeps the screen's).
    XWindowAttributes attributes;
    d->windowFormat = display->format;
    if (Drawable && XGetWindowAttributes(dpy, Drawable, &attributes)) {
        d->x = attributes.x, d->y = attributes.y, d->w = attributes.width, d->h = attributes.height;
        d->windowFormat = WindowFormatOfVisual(display, attributes.depth, attributes.visual);
    }
    d->screen = display->screen;
    d->fd = display->drmFd;
    d->fullscreenCovered = kwvCOVERAGE_UNKNOWN;
    d->next = display->drawableStack;
    display->drawableStack = d;

    if (Drawable) {
        d->windowGC = XCreateGC(dpy, Drawable, 0, nullptr);
        if (d->windowGC) XSetGraphicsExposures(dpy, d->windowGC, False);
    }
    for (int slot = 0; slot < kwvBACK_BUFFER_SLOTS; ++slot)
        BuildBackBufferSlot(dpy, d, slot, kwtUINT(d->w), kwtUINT(d->h));
    d->workerBufferIndex = 0;  // per-slot frame fields stay zero from the allocation
    KW_LOG(kwvLOG_INFO, "drawable registered window=0x%lx hw-drawable=%u size=%dx%d", (unsigned long)Drawable,
           unsigned(hHWDrawable), d->w, d->h);
    return kwvSTATUS_OK;
}

KW_EXPORT kweSTATUS kwoOS_DestroyDrawable(kwtPOINTER localDisplay, HALNativeWindowType Drawable) {
    if (!localDisplay) return kwvSTATUS_INVALID_ARGUMENT;
    __DRIDisplay *display = DisplayOf(localDisplay);
    Display *dpy = display->dpy;
    __DRIdrawablePriv **link = &display->drawableStack;
    while (*link && (*link)->drawable != Drawable) link = &(*link)->next;
    __DRIdrawablePriv *d = *link;
    if (!d) return kwvSTATUS_OK;

    // A pending generic swap's lock goes back now (its completion would not
    // find the drawable, and no X request may be made under it), and its
    // copy leaves before the pixmaps go.
    CompletePendingSwap(d);
    // The window's node holds a reference of its own, whichever refresh
    // imported it.
    if (d->backNode) _FreeVideoNode(d->backNode);
    d->backNode = 0, d->nodeName = 0, d->backNodeBytes = 0;
    for (int slot = 0; slot < kwvBACK_BUFFER_SLOTS; ++slot)
        _releaseBackupPixmap(dpy, &d->resolvePixmap[slot], &d->resolvePixmapSurface[slot], &d->backPixmapNode[slot]);
    if (dpy && d->damageRegion) XFixesDestroyRegion(dpy, d->damageRegion);
    if (dpy && d->windowGC) XFreeGC(dpy, d->windowGC);
    d->windowGC = nullptr;
    d->numClipRects = 0;
    std::free(d->pClipRects);
    d->numBackClipRects = 0;
    std::free(d->pBackClipRects);
    if (dpy) XF86DRIDestroyDrawable(dpy, display->screen, Drawable);

    *link = d->next;
    if (display->activeDrawable == d) display->activeDrawable = nullptr;
    for (__DRIcontextPriv *c = display->contextStack; c; c = c->next)
        if (c->drawablePriv == d) c->drawablePriv = nullptr;
    KW_LOG(kwvLOG_INFO, "drawable released window=0x%lx", (unsigned long)Drawable);
    std::free(d);
    return kwvSTATUS_OK;
}

}  // extern "C"
