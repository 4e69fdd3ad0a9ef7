// What the log says of a display's DRI connection: the name of each step,
// the warning of a connection that stopped, and at info what the X server
// says of itself before the connection opens.
//
// The lines have a fixed form, "dri STEP ok key=value ..." and
// "dri STEP failed status=S errno=E: text", which a bring-up tool reads.
#include <cstring>
#include <iterator>

#include "kw_hal_user_dri.h"

namespace {

constexpr const char *kStepNames[] = {
    "query-version", "direct-rendering", "client-driver",   "zelext",         "open-connection", "drm-open",
    "get-magic",     "authenticate",     "device-info",     "map-framebuffer", "map-shared-area",
};
static_assert(std::size(kStepNames) == kwvDRI_MAP_SHARED_AREA + 1, "a name per step");

// What a failed step usually means, as far as the library can tell.
const char *MeaningOf(const __DRIDisplay *d, kweDRI_STEP step) {
    switch (step) {
    case kwvDRI_OPEN_CONNECTION: {
        int eventBase = 0, errorBase = 0;
        // Answered from what Xlib already knows: no request.
        return XF86DRIQueryExtension(d->dpy, &eventBase, &errorBase)
                   ? "the X server refused the DRI connection"
                   : "the X server has no XFree86-DRI extension";
    }
    case kwvDRI_DRM_OPEN: return "no DRM device answers the bus id the X server named";
    case kwvDRI_GET_MAGIC: return "the DRM device gave no authentication magic";
    case kwvDRI_AUTHENTICATE: return "the X server did not authenticate the DRM device's magic";
    case kwvDRI_DEVICE_INFO: return "the X server gave no framebuffer description";
    case kwvDRI_MAP_FRAMEBUFFER: return "the framebuffer could not be mapped";
    case kwvDRI_MAP_SHARED_AREA: return "the DRM shared area could not be mapped";
    default: return "the X server did not answer";
    }
}

}  // namespace

const char *DriStepName(kweDRI_STEP step) {
    return step >= 0 && std::size_t(step) < std::size(kStepNames) ? kStepNames[step] : "unknown";
}

void LogDriFailure(const __DRIDisplay *d, kweDRI_STEP step, long status, int error) {
    if (!LogWants(kwvLOG_WARNING)) return;
    LogLine(kwvLOG_WARNING, "dri %s failed status=%ld errno=%d (%s): %s: no direct rendering on screen %d",
            DriStepName(step), status, error, error ? std::strerror(error) : "none", MeaningOf(d, step), d->screen);
}

void LogServerDescription(const __DRIDisplay *d) {
    if (!LogWants(kwvLOG_INFO)) return;
    int eventBase = 0, errorBase = 0;
    // Without the extension the connection's own first step says so.
    if (!XF86DRIQueryExtension(d->dpy, &eventBase, &errorBase)) return;
    int major = 0, minor = 0, patch = 0;
    if (XF86DRIQueryVersion(d->dpy, &major, &minor, &patch))
        KW_LOG_DRI_STEP(kwvDRI_QUERY_VERSION, "version=%d.%d.%d", major, minor, patch);
    else
        KW_LOG(kwvLOG_INFO, "dri query-version failed status=0 errno=0 (none): no answer");

    int capable = 0;
    if (!XF86DRIQueryDirectRenderingCapable(d->dpy, d->screen, &capable))
        KW_LOG(kwvLOG_INFO, "dri direct-rendering failed status=0 errno=0 (none): no answer");
    else if (!capable)
        KW_LOG(kwvLOG_INFO, "dri direct-rendering failed status=0 errno=0 (none): the X server says screen %d "
                            "cannot render directly", d->screen);
    else
        KW_LOG_DRI_STEP(kwvDRI_DIRECT_RENDERING, "capable=1 screen=%d", d->screen);

    char *name = nullptr;
    if (XF86DRIGetClientDriverName(d->dpy, d->screen, &major, &minor, &patch, &name))
        KW_LOG_DRI_STEP(kwvDRI_CLIENT_DRIVER, "name=%s ddx-version=%d.%d.%d", name ? name : "", major, minor, patch);
    if (name) XFree(name);

    // zelext answers no version of its own; the X driver's above is its.
    int opcode = 0;
    if (XQueryExtension(d->dpy, "zelext", &opcode, &eventBase, &errorBase))
        KW_LOG_DRI_STEP(kwvDRI_ZELEXT, "opcode=%d", opcode);
    else
        KW_LOG(kwvLOG_INFO, "dri zelext failed status=0 errno=0 (none): the X server has no zelext extension");
}
