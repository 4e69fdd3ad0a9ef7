// The display record and its DRI connection: XFree86-DRI connection, DRM
// device opened and authenticated, framebuffer and shared area mapped.
#include <xf86drm.h>

#include <cstdlib>

#include "kw_hal_user_dri.h"
#include "xf86dri_client.h"

namespace {

// Opens the DRI connection step by step; the first failure ends it and the
// record keeps what was filled so far.
void _GetDisplayInfo(__DRIDisplay *d) {
    drm_handle_t hSAREA = 0;
    char *busId = nullptr;
    if (!XF86DRIOpenConnection(d->dpy, d->screen, &hSAREA, &busId)) return;
    int fd = busId ? drmOpen(nullptr, busId) : -1;
    if (busId) XFree(busId);
    if (fd < 0) return;
    d->drmFd = fd;

    drm_magic_t magic = 0;
    if (drmGetMagic(fd, &magic) != 0) return;
    if (!XF86DRIAuthConnection(d->dpy, d->screen, magic)) return;

    drm_handle_t hFrameBuffer = 0;
    int fbOrigin = 0, devPrivateSize = 0;
    void *devPrivate = nullptr;
    Bool described = XF86DRIGetDeviceInfo(d->dpy, d->screen, &hFrameBuffer, &fbOrigin, &d->fbSize,
                                          &d->stride, &devPrivateSize, &devPrivate);
    std::free(devPrivate);  // the driver's private block is not used
    if (!described) return;

    d->physicalAddr = kwtSIZE_T(hFrameBuffer);
    d->width = DisplayWidth(d->dpy, d->screen);
    d->height = DisplayHeight(d->dpy, d->screen);
    PixelLayoutOfDepth(DefaultDepth(d->dpy, d->screen), &d->bpp, &d->format);

    // A size the server reports as negative or zero cannot be mapped.
    drmAddress framebuffer = nullptr;
    if (d->fbSize <= 0 || drmMap(fd, hFrameBuffer, drmSize(d->fbSize), &framebuffer) != 0) return;
    d->linearAddr = framebuffer;
    drmAddress area = nullptr;
    if (drmMap(fd, hSAREA, kwvSAREA_MAP_SIZE, &area) != 0) return;
    d->pSAREA = static_cast<drm_sarea_t *>(area);
}

}  // namespace

void PixelLayoutOfDepth(int depth, kwtINT *bpp, kweSURF_FORMAT *format) {
    switch (depth) {
    case 24:
    case 32:
        *bpp = 32, *format = kwvSURF_A8R8G8B8;
        return;
    case 16:
        *bpp = 16, *format = kwvSURF_R5G6B5;
        return;
    }
    *bpp = depth, *format = kwvSURF_UNKNOWN;
}

extern "C" {

KW_EXPORT kweSTATUS kwoOS_InitLocalDisplayInfo(HALNativeDisplayType Display, kwtPOINTER *localDisplay) {
    if (!Display || !localDisplay) return kwvSTATUS_INVALID_ARGUMENT;
    auto *d = static_cast<__DRIDisplay *>(std::calloc(1, sizeof(__DRIDisplay)));
    if (!d) return kwvSTATUS_OUT_OF_RESOURCES;
    d->drmFd = kwvDRM_FD_NONE;
    d->dpy = Display;
    d->contextStack = nullptr;
    d->drawableStack = nullptr;
    d->screen = DefaultScreen(Display);
    _GetDisplayInfo(d);
    *localDisplay = d;
    return kwvSTATUS_OK;
}

KW_EXPORT kweSTATUS kwoOS_DeinitLocalDisplayInfo(HALNativeDisplayType, kwtPOINTER *localDisplay) {
    if (!localDisplay || !*localDisplay) return kwvSTATUS_OK;
    __DRIDisplay *d = DisplayOf(*localDisplay);
    if (d->pSAREA) drmUnmap(d->pSAREA, kwvSAREA_MAP_SIZE);
    if (d->linearAddr) drmUnmap(d->linearAddr, drmSize(d->fbSize));
    if (d->drmFd != kwvDRM_FD_NONE) drmClose(d->drmFd);
    std::free(d);
    *localDisplay = nullptr;
    return kwvSTATUS_OK;
}

}  // extern "C"
