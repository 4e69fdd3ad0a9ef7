// Lookups in the display's context and drawable lists, newest first.
#include "kw_hal_user_dri.h"

__DRIcontextPriv *_FindContext(__DRIDisplay *display, kwtPOINTER Context) {
    for (__DRIcontextPriv *c = display->contextStack; c; c = c->next)
        if (c->eglContext == Context) return c;
    return nullptr;
}

__DRIdrawablePriv *_FindDrawable(__DRIDisplay *display, HALNativeWindowType Drawable) {
    for (__DRIdrawablePriv *d = display->drawableStack; d; d = d->next)
        if (d->drawable == Drawable) return d;
    return nullptr;
}
