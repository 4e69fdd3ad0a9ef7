// The display record and its DRI connection: XFree86-DRI connection, DRM
// device opened and authenticated, framebuffer and shared area mapped.
#include <xf86drm.h>

#include <cerrno>
#include <cstdlib>

#include "kw_hal_user_dri.h"
#include "xf86dri_client.h"

namespace {

// libdrm's calls answer a negative errno on failure.
int ErrorOf(int status) { return status < 0 ? -status : 0; }

// Opens the DRI connection step by step; the first failure ends it and the
// record keeps what was filled so far.  Each step's outcome goes to the log.
void _GetDisplayInfo(__DRIDisplay *d) {
    LogServerDescription(d);
    drm_handle_t hSAREA = 0;
    char *busId = nullptr;
    if (!XF86DRIOpenConnection(d->dpy, d->screen, &hSAREA, &busId))
        return LogDriFailure(d, kwvDRI_OPEN_CONNECTION, 0, 0);
    KW_LOG_DRI_STEP(kwvDRI_OPEN_CONNECTION, "sarea-handle=0x%08lx bus-id=%s", (unsigned long)hSAREA,
                    busId ? busId : "");
    errno = 0;
    int fd = busId ? drmOpen(nullptr, busId) : -1;
    if (fd < 0) LogDriFailure(d, kwvDRI_DRM_OPEN, fd, errno);
    if (busId) XFree(busId);
    if (fd < 0) return;
    d->drmFd = fd;
    KW_LOG_DRI_STEP(kwvDRI_DRM_OPEN, "fd=%d", fd);

    drm_magic_t magic = 0;
    if (const int got = drmGetMagic(fd, &magic); got != 0) return LogDriFailure(d, kwvDRI_GET_MAGIC, got, ErrorOf(got));
    KW_LOG_DRI_STEP(kwvDRI_GET_MAGIC, "magic=%u", unsigned(magic));
    if (!XF86DRIAuthConnection(d->dpy, d->screen, magic)) return LogDriFailure(d, kwvDRI_AUTHENTICATE, 0, 0);
    KW_LOG_DRI_STEP(kwvDRI_AUTHENTICATE, "magic=%u", unsigned(magic));

    drm_handle_t hFrameBuffer = 0;
    int fbOrigin = 0, devPrivateSize = 0;
    void *devPrivate = nullptr;
    Bool described = XF86DRIGetDeviceInfo(d->dpy, d->screen, &hFrameBuffer, &fbOrigin, &d->fbSize,
                                          &d->stride, &devPrivateSize, &devPrivate);
    std::free(devPrivate);  // the driver's private block is not used
    if (!described) return LogDriFailure(d, kwvDRI_DEVICE_INFO, 0, 0);
    KW_LOG_DRI_STEP(kwvDRI_DEVICE_INFO, "framebuffer-handle=0x%08lx framebuffer-size=%d stride=%d",
                    (unsigned long)hFrameBuffer, d->fbSize, d->stride);

    d->physicalAddr = kwtSIZE_T(hFrameBuffer);
    d->width = DisplayWidth(d->dpy, d->screen);
    d->height = DisplayHeight(d->dpy, d->screen);
    PixelLayoutOfDepth(DefaultDepth(d->dpy, d->screen), &d->bpp, &d->format);
    KW_LOG(kwvLOG_INFO, "dri screen ok screen=%d width=%d height=%d depth=%d bpp=%d format=%d", d->screen,
           d->width, d->height, DefaultDepth(d->dpy, d->screen), d->bpp, int(d->format));

    // A size the server reports as negative or zero cannot be mapped.
    drmAddress framebuffer = nullptr;
    const int mapped = d->fbSize <= 0 ? -EINVAL : drmMap(fd, hFrameBuffer, drmSize(d->fbSize), &framebuffer);
    if (mapped != 0) return LogDriFailure(d, kwvDRI_MAP_FRAMEBUFFER, mapped, ErrorOf(mapped));
    d->linearAddr = framebuffer;
    KW_LOG_DRI_STEP(kwvDRI_MAP_FRAMEBUFFER, "handle=0x%08lx size=%d address=%p", (unsigned long)hFrameBuffer,
                    d->fbSize, framebuffer);
    drmAddress area = nullptr;
    if (const int got = drmMap(fd, hSAREA, kwvSAREA_MAP_SIZE, &area); got != 0)
        return LogDriFailure(d, kwvDRI_MAP_SHARED_AREA, got, ErrorOf(got));
    d->pSAREA = static_cast<drm_sarea_t *>(area);
    KW_LOG_DRI_STEP(kwvDRI_MAP_SHARED_AREA, "handle=0x%08lx size=%d address=%p", (unsigned long)hSAREA,
                    kwvSAREA_MAP_SIZE, area);
    KW_LOG(kwvLOG_INFO, "dri connected ok screen=%d", d->screen);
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
    if (!d) {
        KW_LOG(kwvLOG_ERROR, "kwoOS_InitLocalDisplayInfo: no memory for the display record");
        return kwvSTATUS_OUT_OF_RESOURCES;
    }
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
    // A generic swap of this display still pending holds the lock in the
    // shared area that goes now.
    if (__DRIdrawablePriv *pending = ThisThreadsPendingSwap(); pending && pending->display == d)
        CompletePendingSwap(pending);
    if (d->pSAREA) drmUnmap(d->pSAREA, kwvSAREA_MAP_SIZE);
    if (d->linearAddr) drmUnmap(d->linearAddr, drmSize(d->fbSize));
    if (d->drmFd != kwvDRM_FD_NONE) drmClose(d->drmFd);
    std::free(d);
    *localDisplay = nullptr;
    return kwvSTATUS_OK;
}

}  // extern "C"
