/* Client side of the XFree86-DRI X protocol extension: the screen's DRI
 * connection, DRM authentication, the framebuffer description, and the
 * server-side DRI contexts and drawables with their clip lists.
 *
 * Every call takes the Xlib display first and returns an Xlib Bool.  Strings
 * and arrays handed back are allocated with calloc and owned by the caller
 * (the bus id is released with XFree, clip lists with free).  A display whose
 * server lacks the extension gets Xlib's missing-extension report and False,
 * with nothing sent.  Internal to the library: hidden visibility. */
#ifndef ORB_XF86DRI_CLIENT_H
#define ORB_XF86DRI_CLIENT_H

#include <X11/Xlib.h>
#include <drm.h>

/* An X resource id: a DRI context id or a window id. */
typedef unsigned long __DRIid;

#define ORB_XCLIENT_API __attribute__((visibility("hidden")))

#ifdef __cplusplus
extern "C" {
#endif

ORB_XCLIENT_API Bool XF86DRIQueryExtension(Display *dpy, int *event_basep, int *error_basep);
ORB_XCLIENT_API Bool XF86DRIQueryVersion(Display *dpy, int *majorVersion, int *minorVersion,
                                         int *patchVersion);
ORB_XCLIENT_API Bool XF86DRIQueryDirectRenderingCapable(Display *dpy, int screen, int *isCapable);
ORB_XCLIENT_API Bool XF86DRIOpenConnection(Display *dpy, int screen, drm_handle_t *hSAREA,
                                           char **busIdString);
ORB_XCLIENT_API Bool XF86DRIAuthConnection(Display *dpy, int screen, drm_magic_t magic);
ORB_XCLIENT_API Bool XF86DRICloseConnection(Display *dpy, int screen);
ORB_XCLIENT_API Bool XF86DRIGetClientDriverName(Display *dpy, int screen,
                                                int *ddxDriverMajorVersion,
                                                int *ddxDriverMinorVersion,
                                                int *ddxDriverPatchVersion,
                                                char **clientDriverName);
ORB_XCLIENT_API Bool XF86DRICreateContext(Display *dpy, int screen, Visual *visual, XID *context,
                                          drm_context_t *hHWContext);
ORB_XCLIENT_API Bool XF86DRICreateContextWithConfig(Display *dpy, int screen, int configID,
                                                    XID *context, drm_context_t *hHWContext);
ORB_XCLIENT_API Bool XF86DRIDestroyContext(Display *dpy, int screen, __DRIid context);
ORB_XCLIENT_API Bool XF86DRICreateDrawable(Display *dpy, int screen, __DRIid drawable,
                                           drm_drawable_t *hHWDrawable);
ORB_XCLIENT_API Bool XF86DRIDestroyDrawable(Display *dpy, int screen, __DRIid drawable);
ORB_XCLIENT_API Bool XF86DRIGetDrawableInfo(Display *dpy, int screen, Drawable drawable,
                                            unsigned int *index, unsigned int *stamp, int *X,
                                            int *Y, int *W, int *H, int *numClipRects,
                                            drm_clip_rect_t **pClipRects, int *backX, int *backY,
                                            int *numBackClipRects,
                                            drm_clip_rect_t **pBackClipRects);
ORB_XCLIENT_API Bool XF86DRIGetDeviceInfo(Display *dpy, int screen, drm_handle_t *hFrameBuffer,
                                          int *fbOrigin, int *fbSize, int *fbStride,
                                          int *devPrivateSize, void **pDevPrivate);
/* Full-screen mode is not used: no request is sent. */
ORB_XCLIENT_API Bool XF86DRIOpenFullScreen(Display *dpy, int screen, Drawable drawable);
ORB_XCLIENT_API Bool XF86DRICloseFullScreen(Display *dpy, int screen, Drawable drawable);

#ifdef __cplusplus
}
#endif

#endif /* ORB_XF86DRI_CLIENT_H */
