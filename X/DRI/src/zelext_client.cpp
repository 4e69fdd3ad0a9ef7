// Client side of the X driver's "zelext" extension, on Xlib's
// extension-writing interface and libXext's per-display bookkeeping.
//
// Each call holds the display lock from queuing its request until its reply
// and rectangles have been read.  DrawableFlush and DrawableSetFlag are only
// queued: the server sees them with the next flush of the connection.

#include "zelext_client.h"

#include <X11/Xlibint.h>
#include <X11/extensions/Xext.h>
// extutil.h declares libXext's bookkeeping without C linkage for C++.
extern "C" {
#include <X11/extensions/extutil.h>
}

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kw_hal.h"
#include "xclient_reply.h"
#include "zelext_proto.h"

namespace {

int close_display(Display *dpy, XExtCodes *codes);

XExtensionInfo _ZELEXT_info_data;
XExtensionInfo *ZELEXT_info = &_ZELEXT_info_data;
const char ZELEXT_extension_name[] = ZELEXTNAME;

XExtensionHooks ZELEXT_extension_hooks = {
    .create_gc = nullptr,
    .copy_gc = nullptr,
    .flush_gc = nullptr,
    .free_gc = nullptr,
    .create_font = nullptr,
    .free_font = nullptr,
    .close_display = close_display,
    .wire_to_event = nullptr,
    .event_to_wire = nullptr,
    .error = nullptr,
    .error_string = nullptr,
};

// The display's record of the extension; the server is asked once per
// display.  Its codes are null when the server lacks the extension.
XExtDisplayInfo *find_display(Display *dpy) {
    if (!ZELEXT_info) {
        ZELEXT_info = XextCreateExtension();
        if (!ZELEXT_info) return nullptr;
    }
    XExtDisplayInfo *info = XextFindDisplay(ZELEXT_info, dpy);
    if (!info)
        info = XextAddDisplay(ZELEXT_info, dpy, ZELEXT_extension_name, &ZELEXT_extension_hooks, 0,
                              nullptr);
    return info;
}

int close_display(Display *dpy, XExtCodes *) { return XextRemoveDisplay(ZELEXT_info, dpy); }

// The record of a display whose server has the extension; otherwise the
// missing extension is reported and null returned.
XExtDisplayInfo *_extension(Display *dpy) {
    XExtDisplayInfo *info = find_display(dpy);
    if (XextHasExtension(info)) return info;
    XMissingExtension(dpy, ZELEXT_extension_name);
    return nullptr;
}

// Queues a request for (`screen`, `drawable`) with the display locked.
template <class Req>
Req *_request(Display *dpy, const XExtDisplayInfo *info, CARD8 minor, std::size_t size,
              CARD32 screen, CARD32 drawable) {
    static_assert(sizeof(Req) % 4 == 0, "requests are whole words");
    auto *req = static_cast<Req *>(_XGetRequest(dpy, minor, size));
    req->reqType = static_cast<CARD8>(info->codes->major_opcode);
    req->zelEXTReqType = minor;
    req->screen = screen;
    req->drawable = drawable;
    return req;
}

using orb_xc::_done;
using orb_xc::_reply;

constexpr int kDrawableInfoExtraWords = (sz_xZELEXTDrawableInfoReply - sz_xReply) / 4;
static_assert(kDrawableInfoExtraWords == 3);
static_assert(std::is_same_v<unsigned int, kwtUINT32>, "node handles are kwtUINT32");

}  // namespace

extern "C" {

Bool ZELEXTDrawableFlush(Display *dpy, unsigned int screen, unsigned int drawable) {
    XExtDisplayInfo *info = _extension(dpy);
    if (!info) return False;
    LockDisplay(dpy);
    _request<xZELEXTDrawableFlushReq>(dpy, info, X_ZELEXTDrawableFlush, sz_xZELEXTDrawableFlushReq,
                                      screen, drawable);
    return _done(dpy, True);
}

Bool ZELEXTDrawableSetFlag(Display *dpy, unsigned int screen, unsigned int drawable,
                           unsigned int flag) {
    XExtDisplayInfo *info = _extension(dpy);
    if (!info) return False;
    LockDisplay(dpy);
    auto *req = _request<xZELEXTDrawableSetFlagReq>(
        dpy, info, X_ZELEXTDrawableSetFlag, sz_xZELEXTDrawableSetFlagReq, screen, drawable);
    req->flag = flag;
    return _done(dpy, True);
}

Bool ZELEXTDrawableInfo(Display *dpy, int screen, Drawable drawable, int *X, int *Y, int *W,
                        int *H, int *numClipRects, drm_clip_rect_t **pClipRects, int *relX,
                        int *relY, unsigned int *alignedWidth, unsigned int *alignedHeight,
                        unsigned int *stride, unsigned int *nodeName, unsigned int *phyAddress) {
    XExtDisplayInfo *info = _extension(dpy);
    if (!info) return False;
    LockDisplay(dpy);
    _request<xZELEXTDrawableInfoReq>(dpy, info, X_ZELEXTDrawableInfo, sz_xZELEXTDrawableInfoReq,
                                     static_cast<CARD32>(screen), static_cast<CARD32>(drawable));
    xZELEXTDrawableInfoReply rep{};
    if (!_reply(dpy, &rep, kDrawableInfoExtraWords)) return _done(dpy, False);
    // The rectangles must lie within the reply as its length word gives it,
    // and the fixed part must be whole.
    const std::uint64_t available =
        orb_xc::bytes_after_fixed_part(rep.length, kDrawableInfoExtraWords);
    const std::uint64_t rects = std::uint64_t{rep.numClipRects} * sizeof(drm_clip_rect_t);
    if (rep.length < kDrawableInfoExtraWords || !orb_xc::count_fits(rep.numClipRects) ||
        rects > available) {
        orb_xc::discard(dpy, available);
        return _done(dpy, False);
    }
    *X = rep.drawableX;
    *Y = rep.drawableY;
    *W = rep.drawableWidth;
    *H = rep.drawableHeight;
    *relX = rep.relX;
    *relY = rep.relY;
    *alignedWidth = rep.alignedWidth;
    *alignedHeight = rep.alignedHeight;
    *stride = rep.stride;
    *nodeName = rep.nodeName;
    *phyAddress = rep.phyAddress;
    *pClipRects = orb_xc::read_clip_rects(dpy, rep.numClipRects, numClipRects);
    orb_xc::discard(dpy, available - rects);
    return _done(dpy, True);
}

Bool ZELEXTDrawableInfo2(Display *dpy, int screen, Drawable drawable, int *X, int *Y, int *W,
                         int *H, int *numClipRects, drm_clip_rect_t **pClipRects, int *relX,
                         int *relY, unsigned int *alignedWidth, unsigned int *alignedHeight,
                         unsigned int *stride, unsigned int *backNode, unsigned int *phyAddress) {
    unsigned int nodeName = 0;
    const Bool ok = ZELEXTDrawableInfo(dpy, screen, drawable, X, Y, W, H, numClipRects, pClipRects,
                                       relX, relY, alignedWidth, alignedHeight, stride, &nodeName,
                                       phyAddress);
    // A failed import is not reported: the caller sees what it left behind.
    if (ok && nodeName != 0) kwoHAL_ImportVideoMemory(nodeName, backNode);
    return ok;
}

Bool ZELEXTQueryFULLScreenInfo(Display *dpy, int screen, Drawable drawable, int *covered) {
    XExtDisplayInfo *info = _extension(dpy);
    if (!info) return False;
    LockDisplay(dpy);
    _request<xZELEXTFULLScreenInfoReq>(dpy, info, X_ZELEXTFULLScreenInfo,
                                       sz_xZELEXTFULLScreenInfoReq, static_cast<CARD32>(screen),
                                       static_cast<CARD32>(drawable));
    xZELEXTFULLScreenInfoReply rep{};
    if (!_reply(dpy, &rep, 0)) return _done(dpy, False);
    orb_xc::discard(dpy, orb_xc::bytes_after_fixed_part(rep.length, 0));
    *covered = static_cast<int>(rep.fullscreenCovered);
    return _done(dpy, True);
}

int ZELEXTFULLScreenInfo(Display *dpy, int screen, Drawable drawable) {
    int covered = 0;
    return ZELEXTQueryFULLScreenInfo(dpy, screen, drawable, &covered) ? covered : 0;
}

}  // extern "C"
