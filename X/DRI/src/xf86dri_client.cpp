// Client side of the XFree86-DRI extension, on Xlib's extension-writing
// interface and libXext's per-display bookkeeping.
//
// Each call holds the display lock from queuing its request until the last
// byte of its reply has been read, so that threads sharing the display see
// whole request and reply pairs.  Requests without a reply are only queued:
// the server sees them with the next flush of the connection.

#include "xf86dri_client.h"

// The standard headers come before Xlibint.h, whose min and max are macros.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <X11/Xlibint.h>
#include <X11/dri/xf86driproto.h>

#include "xclient_extension.h"
#include "xclient_reply.h"

namespace {

constexpr char kExtensionName[] = XF86DRINAME;
using Client = orb_xc::ExtensionClient<kExtensionName>;
// The record of a display whose server has the extension; otherwise the
// missing extension is reported and null returned.
XExtDisplayInfo *_extension(Display *dpy) { return Client::extension(dpy); }

// Queues a request of `minor` with the display locked; the caller fills in
// the fields after the header.
template <class Req>
Req *_request(Display *dpy, const XExtDisplayInfo *info, CARD8 minor, std::size_t size) {
    static_assert(sizeof(Req) % 4 == 0, "requests are whole words");
    auto *req = static_cast<Req *>(_XGetRequest(dpy, minor, size));
    req->reqType = static_cast<CARD8>(info->codes->major_opcode);
    req->driReqType = minor;
    return req;
}

using orb_xc::_done;
using orb_xc::_reply;

// A reply without data after its fixed part: anything the server appended
// is dropped.
template <class Rep>
void _skip_rest(Display *dpy, const Rep &rep, unsigned extraWords) {
    orb_xc::discard(dpy, orb_xc::bytes_after_fixed_part(rep.length, extraWords));
}

static_assert(sizeof(xXF86DRIQueryVersionReq) == sz_xXF86DRIQueryVersionReq);
static_assert(sizeof(xXF86DRIQueryDirectRenderingCapableReq) ==
              sz_xXF86DRIQueryDirectRenderingCapableReq);
static_assert(sizeof(xXF86DRIOpenConnectionReq) == sz_xXF86DRIOpenConnectionReq);
static_assert(sizeof(xXF86DRICloseConnectionReq) == sz_xXF86DRICloseConnectionReq);
static_assert(sizeof(xXF86DRIGetClientDriverNameReq) == sz_xXF86DRIGetClientDriverNameReq);
static_assert(sizeof(xXF86DRICreateContextReq) == sz_xXF86DRICreateContextReq);
static_assert(sizeof(xXF86DRIDestroyContextReq) == sz_xXF86DRIDestroyContextReq);
static_assert(sizeof(xXF86DRICreateDrawableReq) == sz_xXF86DRICreateDrawableReq);
static_assert(sizeof(xXF86DRIDestroyDrawableReq) == sz_xXF86DRIDestroyDrawableReq);
static_assert(sizeof(xXF86DRIGetDrawableInfoReq) == sz_xXF86DRIGetDrawableInfoReq);
static_assert(sizeof(xXF86DRIGetDeviceInfoReq) == sz_xXF86DRIGetDeviceInfoReq);
static_assert(sizeof(xXF86DRIAuthConnectionReq) == sz_xXF86DRIAuthConnectionReq);
static_assert(sizeof(xXF86DRIGetDrawableInfoReply) == sz_xXF86DRIGetDrawableInfoReply);
static_assert(sizeof(xXF86DRIOpenConnectionReply) == sizeof(xReply));
static_assert(sizeof(xXF86DRIGetDeviceInfoReply) == sizeof(xReply));

}  // namespace

extern "C" {

Bool XF86DRIQueryExtension(Display *dpy, int *event_basep, int *error_basep) {
    XExtDisplayInfo *info = Client::find_display(dpy);
    if (!XextHasExtension(info)) return False;
    *event_basep = info->codes->first_event;
    *error_basep = info->codes->first_error;
    return True;
}

Bool XF86DRIQueryVersion(Display *dpy, int *majorVersion, int *minorVersion, int *patchVersion) {
    XExtDisplayInfo *info = _extension(dpy);
    if (!info) return False;
    LockDisplay(dpy);
    _request<xXF86DRIQueryVersionReq>(dpy, info, X_XF86DRIQueryVersion,
                                      sz_xXF86DRIQueryVersionReq);
    xXF86DRIQueryVersionReply rep{};
    if (!_reply(dpy, &rep, 0)) return _done(dpy, False);
    _skip_rest(dpy, rep, 0);
    *majorVersion = rep.majorVersion;
    *minorVersion = rep.minorVersion;
    *patchVersion = static_cast<int>(rep.patchVersion);
    return _done(dpy, True);
}

Bool XF86DRIQueryDirectRenderingCapable(Display *dpy, int screen, int *isCapable) {
    XExtDisplayInfo *info = _extension(dpy);
    if (!info) return False;
    LockDisplay(dpy);
    auto *req = _request<xXF86DRIQueryDirectRenderingCapableReq>(
        dpy, info, X_XF86DRIQueryDirectRenderingCapable, sz_xXF86DRIQueryDirectRenderingCapableReq);
    req->screen = static_cast<CARD32>(screen);
    xXF86DRIQueryDirectRenderingCapableReply rep{};
    if (!_reply(dpy, &rep, 0)) return _done(dpy, False);
    _skip_rest(dpy, rep, 0);
    *isCapable = rep.isCapable;
    return _done(dpy, True);
}

Bool XF86DRIOpenConnection(Display *dpy, int screen, drm_handle_t *hSAREA, char **busIdString) {
    XExtDisplayInfo *info = _extension(dpy);
    if (!info) return False;
    LockDisplay(dpy);
    auto *req = _request<xXF86DRIOpenConnectionReq>(dpy, info, X_XF86DRIOpenConnection,
                                                    sz_xXF86DRIOpenConnectionReq);
    req->screen = static_cast<CARD32>(screen);
    xXF86DRIOpenConnectionReply rep{};
    if (!_reply(dpy, &rep, 0)) return _done(dpy, False);
    // The bus id must lie within the reply as its length word gives it.
    const std::uint64_t available = orb_xc::bytes_after_fixed_part(rep.length, 0);
    if (rep.length != 0 && orb_xc::pad4(rep.busIdStringLength) > available) {
        orb_xc::discard(dpy, available);
        return _done(dpy, False);
    }
    *hSAREA = rep.hSAREALow;  // handles are 32 bits wide
    if (rep.length == 0) {
        *busIdString = nullptr;
        return _done(dpy, True);
    }
    *busIdString = orb_xc::read_block(dpy, rep.busIdStringLength, available, 1);
    return _done(dpy, *busIdString ? True : False);
}

Bool XF86DRIAuthConnection(Display *dpy, int screen, drm_magic_t magic) {
    XExtDisplayInfo *info = _extension(dpy);
    if (!info) return False;
    LockDisplay(dpy);
    auto *req = _request<xXF86DRIAuthConnectionReq>(dpy, info, X_XF86DRIAuthConnection,
                                                    sz_xXF86DRIAuthConnectionReq);
    req->screen = static_cast<CARD32>(screen);
    req->magic = magic;
    xXF86DRIAuthConnectionReply rep{};
    rep.authenticated = 0;
    if (!_reply(dpy, &rep, 0)) return _done(dpy, False);
    _skip_rest(dpy, rep, 0);
    return _done(dpy, rep.authenticated ? True : False);
}

Bool XF86DRICloseConnection(Display *dpy, int screen) {
    XExtDisplayInfo *info = _extension(dpy);
    if (!info) return False;
    LockDisplay(dpy);
    auto *req = _request<xXF86DRICloseConnectionReq>(dpy, info, X_XF86DRICloseConnection,
                                                     sz_xXF86DRICloseConnectionReq);
    req->screen = static_cast<CARD32>(screen);
    return _done(dpy, True);
}

Bool XF86DRIGetClientDriverName(Display *dpy, int screen, int *ddxDriverMajorVersion,
                                int *ddxDriverMinorVersion, int *ddxDriverPatchVersion,
                                char **clientDriverName) {
    XExtDisplayInfo *info = _extension(dpy);
    if (!info) return False;
    LockDisplay(dpy);
    auto *req = _request<xXF86DRIGetClientDriverNameReq>(dpy, info, X_XF86DRIGetClientDriverName,
                                                         sz_xXF86DRIGetClientDriverNameReq);
    req->screen = static_cast<CARD32>(screen);
    xXF86DRIGetClientDriverNameReply rep{};
    if (!_reply(dpy, &rep, 0)) return _done(dpy, False);
    // The name must lie within the reply as its length word gives it.
    const std::uint64_t available = orb_xc::bytes_after_fixed_part(rep.length, 0);
    if (rep.length != 0 && orb_xc::pad4(rep.clientDriverNameLength) > available) {
        orb_xc::discard(dpy, available);
        return _done(dpy, False);
    }
    *ddxDriverMajorVersion = static_cast<int>(rep.ddxDriverMajorVersion);
    *ddxDriverMinorVersion = static_cast<int>(rep.ddxDriverMinorVersion);
    *ddxDriverPatchVersion = static_cast<int>(rep.ddxDriverPatchVersion);
    if (rep.length == 0) {
        *clientDriverName = nullptr;
        return _done(dpy, True);
    }
    *clientDriverName = orb_xc::read_block(dpy, rep.clientDriverNameLength, available, 1);
    return _done(dpy, *clientDriverName ? True : False);
}

Bool XF86DRICreateContextWithConfig(Display *dpy, int screen, int configID, XID *context,
                                    drm_context_t *hHWContext) {
    XExtDisplayInfo *info = _extension(dpy);
    if (!info) return False;
    LockDisplay(dpy);
    const XID id = XAllocID(dpy);
    auto *req = _request<xXF86DRICreateContextReq>(dpy, info, X_XF86DRICreateContext,
                                                   sz_xXF86DRICreateContextReq);
    req->screen = static_cast<CARD32>(screen);
    req->visual = static_cast<CARD32>(configID);
    req->context = static_cast<CARD32>(id);
    *context = id;  // the caller keeps the id whether or not the server accepts it
    xXF86DRICreateContextReply rep{};
    if (!_reply(dpy, &rep, 0)) return _done(dpy, False);
    _skip_rest(dpy, rep, 0);
    *hHWContext = rep.hHWContext;
    return _done(dpy, True);
}

Bool XF86DRICreateContext(Display *dpy, int screen, Visual *visual, XID *context,
                          drm_context_t *hHWContext) {
    return XF86DRICreateContextWithConfig(dpy, screen, static_cast<int>(visual->visualid), context,
                                          hHWContext);
}

Bool XF86DRIDestroyContext(Display *dpy, int screen, __DRIid context) {
    XExtDisplayInfo *info = _extension(dpy);
    if (!info) return False;
    LockDisplay(dpy);
    auto *req = _request<xXF86DRIDestroyContextReq>(dpy, info, X_XF86DRIDestroyContext,
                                                    sz_xXF86DRIDestroyContextReq);
    req->screen = static_cast<CARD32>(screen);
    req->context = static_cast<CARD32>(context);
    return _done(dpy, True);
}

Bool XF86DRICreateDrawable(Display *dpy, int screen, __DRIid drawable,
                           drm_drawable_t *hHWDrawable) {
    XExtDisplayInfo *info = _extension(dpy);
    if (!info) return False;
    LockDisplay(dpy);
    auto *req = _request<xXF86DRICreateDrawableReq>(dpy, info, X_XF86DRICreateDrawable,
                                                    sz_xXF86DRICreateDrawableReq);
    req->screen = static_cast<CARD32>(screen);
    req->drawable = static_cast<CARD32>(drawable);
    xXF86DRICreateDrawableReply rep{};
    if (!_reply(dpy, &rep, 0)) return _done(dpy, False);
    _skip_rest(dpy, rep, 0);
    *hHWDrawable = rep.hHWDrawable;
    return _done(dpy, True);
}

Bool XF86DRIDestroyDrawable(Display *dpy, int screen, __DRIid drawable) {
    XExtDisplayInfo *info = _extension(dpy);
    if (!info) return False;
    LockDisplay(dpy);
    auto *req = _request<xXF86DRIDestroyDrawableReq>(dpy, info, X_XF86DRIDestroyDrawable,
                                                     sz_xXF86DRIDestroyDrawableReq);
    req->screen = static_cast<CARD32>(screen);
    req->drawable = static_cast<CARD32>(drawable);
    return _done(dpy, True);
}

Bool XF86DRIGetDrawableInfo(Display *dpy, int screen, Drawable drawable, unsigned int *index,
                            unsigned int *stamp, int *X, int *Y, int *W, int *H,
                            int *numClipRects, drm_clip_rect_t **pClipRects, int *backX,
                            int *backY, int *numBackClipRects, drm_clip_rect_t **pBackClipRects) {
    XExtDisplayInfo *info = _extension(dpy);
    if (!info) return False;
    LockDisplay(dpy);
    auto *req = _request<xXF86DRIGetDrawableInfoReq>(dpy, info, X_XF86DRIGetDrawableInfo,
                                                     sz_xXF86DRIGetDrawableInfoReq);
    req->screen = static_cast<CARD32>(screen);
    req->drawable = static_cast<CARD32>(drawable);
    xXF86DRIGetDrawableInfoReply rep{};
    if (!_reply(dpy, &rep, 1)) return _done(dpy, False);
    // Both lists must lie within the reply as its length word gives it, and
    // the fixed part must be whole.
    const std::uint64_t available = orb_xc::bytes_after_fixed_part(rep.length, 1);
    const std::uint64_t front = std::uint64_t{rep.numClipRects} * sizeof(drm_clip_rect_t);
    const std::uint64_t back = std::uint64_t{rep.numBackClipRects} * sizeof(drm_clip_rect_t);
    if (rep.length < 1 || !orb_xc::count_fits(rep.numClipRects) ||
        !orb_xc::count_fits(rep.numBackClipRects) || front + back > available) {
        orb_xc::discard(dpy, available);
        return _done(dpy, False);
    }
    *index = rep.drawableTableIndex;
    *stamp = rep.drawableTableStamp;
    *X = rep.drawableX;
    *Y = rep.drawableY;
    *W = rep.drawableWidth;
    *H = rep.drawableHeight;
    *backX = rep.backX;
    *backY = rep.backY;
    *pClipRects = orb_xc::read_clip_rects(dpy, rep.numClipRects, numClipRects);
    *pBackClipRects = orb_xc::read_clip_rects(dpy, rep.numBackClipRects, numBackClipRects);
    orb_xc::discard(dpy, available - front - back);
    return _done(dpy, True);
}

Bool XF86DRIGetDeviceInfo(Display *dpy, int screen, drm_handle_t *hFrameBuffer, int *fbOrigin,
                          int *fbSize, int *fbStride, int *devPrivateSize, void **pDevPrivate) {
    XExtDisplayInfo *info = _extension(dpy);
    if (!info) return False;
    LockDisplay(dpy);
    auto *req = _request<xXF86DRIGetDeviceInfoReq>(dpy, info, X_XF86DRIGetDeviceInfo,
                                                   sz_xXF86DRIGetDeviceInfoReq);
    req->screen = static_cast<CARD32>(screen);
    xXF86DRIGetDeviceInfoReply rep{};
    if (!_reply(dpy, &rep, 0)) return _done(dpy, False);
    // The block must lie within the reply as its length word gives it, and
    // its size must fit the int that hands it back.
    const std::uint64_t available = orb_xc::bytes_after_fixed_part(rep.length, 0);
    if (rep.devPrivateSize > static_cast<CARD32>(INT_MAX) ||
        (rep.length != 0 && orb_xc::pad4(rep.devPrivateSize) > available)) {
        orb_xc::discard(dpy, available);
        return _done(dpy, False);
    }
    *hFrameBuffer = rep.hFrameBufferLow;  // handles are 32 bits wide
    *fbOrigin = static_cast<int>(rep.framebufferOrigin);
    *fbSize = static_cast<int>(rep.framebufferSize);
    *fbStride = static_cast<int>(rep.framebufferStride);
    *devPrivateSize = static_cast<int>(rep.devPrivateSize);
    if (rep.length == 0 || rep.devPrivateSize == 0) {
        *pDevPrivate = nullptr;
        orb_xc::discard(dpy, available);
        return _done(dpy, True);
    }
    *pDevPrivate = orb_xc::read_block(dpy, rep.devPrivateSize, available, 0);
    return _done(dpy, *pDevPrivate ? True : False);
}

Bool XF86DRIOpenFullScreen(Display *, int, Drawable) { return False; }

Bool XF86DRICloseFullScreen(Display *, int, Drawable) { return True; }

}  // extern "C"
