// What the log says of a drawable's frames: the route each frame takes and
// why, the failures that change what a frame becomes, and its refreshes.
//
// The reason of a route is read from the drawable's state as the swap
// left it, the way the swap chose: the route changes only with that state,
// so a line at info marks each change and nothing repeats per frame.
// Lines have a fixed form a bring-up tool reads:
//   info   "route window=0xID NAME: reason"
//   debug  "frame window=0xID route=NAME size=WxH"
#include <cstdio>
#include <iterator>

#include "kw_hal_user_dri.h"

namespace {

constexpr const char *kRouteNames[] = {"none",       "legacy",  "direct",             "fallback",
                                       "fullscreen", "generic", "generic-fullscreen", "skipped"};
static_assert(std::size(kRouteNames) == kwvROUTE_SKIPPED + 1, "a name per route");

enum Reason {
    kNoReason,
    kNoNode,            // legacy: the window has no video memory of its own
    kCoveredScreen,     // the screen's size, but covered
    kCoverageUnknown,   // the screen's size, but no coverage answer
    kNotWholeScreen,    // the screen's size, but its clip rectangles are not the screen
    kNoRenderTarget,    // the screen's size, but no on-screen render target
    kNotCovered,        // fullscreen
    kOneRect,           // direct
    kNoRect,            // fallback, skipped
    kSeveralRects,      // fallback
    kRectNotAtOrigin,   // fallback
    kRectNotFrame,      // fallback
    kNodeGone,          // fallback: the node went away under the lock
    kDirectFailed,      // fallback: the GPU could not resolve into the node
    kPixmapCopy,        // generic
    kOnScreenNoNode,    // generic-fullscreen
};

bool FrameSized(const drm_clip_rect_t &r, kwtUINT width, kwtUINT height) {
    return r.x2 >= r.x1 && r.y2 >= r.y1 && kwtUINT(r.x2 - r.x1) == width && kwtUINT(r.y2 - r.y1) == height;
}

// Why the composited path did not present in its direct mode, in the
// order the direct mode tests.
Reason FallbackReason(const __DRIdrawablePriv *d, kwtUINT width, kwtUINT height) {
    if (d->numClipRects <= 0) return kNoRect;
    if (d->numClipRects > 1) return kSeveralRects;
    const drm_clip_rect_t &r = d->pClipRects[0];
    if (r.x1 != d->xWOrigin || r.y1 != d->yWOrigin) return kRectNotAtOrigin;
    if (!FrameSized(r, width, height)) return kRectNotFrame;
    if (!d->backNode) return kNodeGone;
    return kDirectFailed;
}

Reason ReasonOf(const __DRIdrawablePriv *d, kweROUTE route, kwtUINT width, kwtUINT height) {
    switch (route) {
    case kwvROUTE_LEGACY:
        if (!d->fullScreenMode) return kNoNode;
        if (d->fullscreenCovered == kwvCOVERAGE_UNKNOWN) return kCoverageUnknown;
        if (d->fullscreenCovered) return kCoveredScreen;
        return ClipIsWholeScreen(d) ? kNoRenderTarget : kNotWholeScreen;
    case kwvROUTE_FULLSCREEN: return kNotCovered;
    case kwvROUTE_DIRECT: return kOneRect;
    case kwvROUTE_FALLBACK: return FallbackReason(d, width, height);
    case kwvROUTE_GENERIC: return kPixmapCopy;
    case kwvROUTE_GENERIC_FULLSCREEN: return kOnScreenNoNode;
    case kwvROUTE_SKIPPED: return kNoRect;
    default: return kNoReason;
    }
}

void DescribeReason(char *text, std::size_t size, const __DRIdrawablePriv *d, Reason reason, kwtUINT width,
                    kwtUINT height) {
    switch (reason) {
    case kNoNode:
        std::snprintf(text, size, "no back-buffer node: the window has no video memory of its own");
        return;
    case kCoveredScreen: std::snprintf(text, size, "the screen's size but covered"); return;
    case kCoverageUnknown: std::snprintf(text, size, "the screen's size but no coverage answer"); return;
    case kNotWholeScreen:
        std::snprintf(text, size, "the screen's size but its clip rectangles (%d) are not the screen",
                      d->numClipRects);
        return;
    case kNoRenderTarget: std::snprintf(text, size, "the screen's size but no on-screen render target"); return;
    case kNotCovered: std::snprintf(text, size, "the screen's size and not covered"); return;
    case kOneRect:
        std::snprintf(text, size, "one clip rectangle of the frame's size (%ux%u) at the window's origin", width,
                      height);
        return;
    case kNoRect: std::snprintf(text, size, "no clip rectangle: the window does not show"); return;
    case kSeveralRects: std::snprintf(text, size, "several clip rectangles (%d)", d->numClipRects); return;
    case kRectNotAtOrigin:
        std::snprintf(text, size, "the clip rectangle does not start at the window's origin");
        return;
    case kRectNotFrame: {
        const drm_clip_rect_t &r = d->pClipRects[0];
        std::snprintf(text, size, "the clip rectangle is %dx%d, the frame %ux%u", r.x2 - r.x1, r.y2 - r.y1, width,
                      height);
        return;
    }
    case kNodeGone: std::snprintf(text, size, "the window's node went away"); return;
    case kDirectFailed: std::snprintf(text, size, "the GPU could not resolve into the window's memory"); return;
    case kPixmapCopy: std::snprintf(text, size, "the X server copies the frame from a back-buffer pixmap"); return;
    case kOnScreenNoNode:
        std::snprintf(text, size, "the screen's size, no node, one clip rectangle that is the screen");
        return;
    default: std::snprintf(text, size, "unknown"); return;
    }
}

// What becomes of the frame when a HAL call of the kind fails.
const char *Consequence(kweLOG_ONCE kind) {
    switch (kind) {
    case kwvONCE_RESOLVE: return "frame not presented";
    case kwvONCE_NODE_LOCK: return "frame not presented in the window";
    case kwvONCE_DIRECT: return "frame copied by the CPU instead";
    case kwvONCE_IMPORT: return "the window is presented as one without video memory";
    case kwvONCE_GENERIC_RESOLVE: return "the X server copies whatever the back-buffer pixmap holds";
    default: return "frame not presented";
    }
}

}  // namespace

void NoteRouteOfFrame(__DRIdrawablePriv *d, kweROUTE route, kwtUINT width, kwtUINT height) {
    const char *name = route >= 0 && std::size_t(route) < std::size(kRouteNames) ? kRouteNames[route] : "unknown";
    KW_LOG(kwvLOG_DEBUG, "frame window=0x%lx route=%s size=%ux%u", (unsigned long)d->drawable, name, width, height);
    const Reason reason = ReasonOf(d, route, width, height);
    if (d->route == route && d->routeReason == reason) return;
    d->route = route, d->routeReason = reason;
    char text[160];
    DescribeReason(text, sizeof text, d, reason, width, height);
    LogLine(kwvLOG_INFO, "route window=0x%lx %s: %s", (unsigned long)d->drawable, name, text);
}

void WarnHalFailure(__DRIdrawablePriv *d, kweLOG_ONCE kind, const char *call, kweSTATUS status) {
    KW_WARN_ONCE(&d->warned, kind, "window 0x%lx: %s failed with status %d: %s", (unsigned long)d->drawable, call,
                 int(status), Consequence(kind));
}

void WarnXFailure(__DRIdrawablePriv *d, kweLOG_ONCE kind, const char *request) {
    KW_WARN_ONCE(&d->warned, kind, "window 0x%lx: %s got no answer (an X error, or the extension is missing): %s",
                 (unsigned long)d->drawable, request,
                 kind == kwvONCE_DRI_INFO ? "no clip rectangles until the window changes"
                                          : "its position, size and clip rectangles are not known");
}

void NoteRefresh(const __DRIdrawablePriv *d, const char *by) {
    KW_LOG(kwvLOG_DEBUG,
           "refresh window=0x%lx by=%s index=%u stamp=%u position=%d,%d size=%dx%d rects=%d back-rects=%d "
           "aligned=%dx%d node-name=0x%x node=%u full-screen=%d",
           (unsigned long)d->drawable, by, d->index, d->lastStamp, d->x, d->y, d->w, d->h, d->numClipRects,
           d->numBackClipRects, d->wWidth, d->wHeight, d->nodeName, d->backNode, int(d->fullScreenMode));
}
