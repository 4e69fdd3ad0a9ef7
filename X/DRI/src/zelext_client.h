/* Client side of the X driver's "zelext" extension: where a drawable's pixels
 * live in video memory, its geometry and clip rectangles, full-screen
 * coverage, change notification and drawable flags.
 *
 * Every call takes the Xlib display first.  A display whose server lacks the
 * extension gets Xlib's missing-extension report and False (0 for
 * ZELEXTFULLScreenInfo), with nothing sent and no output written.  Clip
 * rectangle arrays are allocated with calloc and freed by the caller with
 * free.  Internal to the library: hidden visibility. */
#ifndef ORB_ZELEXT_CLIENT_H
#define ORB_ZELEXT_CLIENT_H

#include <X11/Xlib.h>
#include <drm.h>

#define ORB_ZELEXT_API __attribute__((visibility("hidden")))

#ifdef __cplusplus
extern "C" {
#endif

/* Tells the server the drawable's contents changed.  Queued, not flushed. */
ORB_ZELEXT_API Bool ZELEXTDrawableFlush(Display *dpy, unsigned int screen, unsigned int drawable);

/* The drawable's position and size, its visible clip rectangles (screen
 * coordinates), the origin to subtract from them for the source position,
 * and its video memory: aligned width and height, stride in bytes, the
 * exported node name (0: none) and the physical address. */
ORB_ZELEXT_API Bool ZELEXTDrawableInfo(Display *dpy, int screen, Drawable drawable, int *X, int *Y,
                                       int *W, int *H, int *numClipRects,
                                       drm_clip_rect_t **pClipRects, int *relX, int *relY,
                                       unsigned int *alignedWidth, unsigned int *alignedHeight,
                                       unsigned int *stride, unsigned int *nodeName,
                                       unsigned int *phyAddress);

/* As ZELEXTDrawableInfo, with the node imported through the HAL: *backNode
 * gets this process's handle of it, and is left as it was when the drawable
 * has no node. */
ORB_ZELEXT_API Bool ZELEXTDrawableInfo2(Display *dpy, int screen, Drawable drawable, int *X,
                                        int *Y, int *W, int *H, int *numClipRects,
                                        drm_clip_rect_t **pClipRects, int *relX, int *relY,
                                        unsigned int *alignedWidth, unsigned int *alignedHeight,
                                        unsigned int *stride, unsigned int *backNode,
                                        unsigned int *phyAddress);

/* Nonzero when the server reports the drawable as covered; 0 without an
 * answer. */
ORB_ZELEXT_API int ZELEXTFULLScreenInfo(Display *dpy, int screen, Drawable drawable);

/* The same request for a caller that must tell "not covered" from "no
 * answer": True with the server's answer in *covered, or False with
 * *covered untouched. */
ORB_ZELEXT_API Bool ZELEXTQueryFULLScreenInfo(Display *dpy, int screen, Drawable drawable, int *covered);

/* Sets `flag` on the drawable in the server.  Queued, not flushed. */
ORB_ZELEXT_API Bool ZELEXTDrawableSetFlag(Display *dpy, unsigned int screen, unsigned int drawable,
                                          unsigned int flag);

#ifdef __cplusplus
}
#endif

#endif /* ORB_ZELEXT_CLIENT_H */
