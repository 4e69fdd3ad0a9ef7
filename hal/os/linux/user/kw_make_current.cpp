// Binding a context to a window drawable, and the on-screen render target:
// a HAL wrapper over the mapped framebuffer, present while the current
// window has the size of the screen.
#include <cstdint>

#include "kw_hal_user_dri.h"

kwtUINT32 _PhysToGpuAddr(kwtSIZE_T cpuPhyAddr, kwtINT bufSize) {
    kweHARDWARE_TYPE type = kwvHARDWARE_INVALID;
    kwoHAL_GetHardwareType(nullptr, &type);
    if (type == kwvHARDWARE_VG) return kwtUINT32(cpuPhyAddr);
    kwtUINT32 base = 0;
    kwoOS_GetBaseAddress(nullptr, &base);
    // 32-bit arithmetic: the framebuffer must lie wholly below 0x80000000.
    kwtUINT32 gpu = kwtUINT32(cpuPhyAddr) - base;
    kwtUINT32 last = gpu + kwtUINT32(bufSize) - 1u;
    if ((gpu & 0x80000000u) || (last & 0x80000000u)) return kwvINVALID_GPU_ADDRESS;
    return gpu;
}

void _DestroyOnScreenSurfaceWrapper(__DRIDisplay *display) {
    if (!display->renderTarget) return;
    kwoSURF_Destroy(display->renderTarget);
    display->renderTarget = nullptr;
}

namespace {

// Whether the mapped framebuffer holds the screen as the server describes
// it: rows of at least the screen's width at its stride, the last one
// ending inside the mapping.  A render target built otherwise would let the
// GPU write past it.
bool FramebufferHoldsScreen(const __DRIDisplay *display) {
    const std::int64_t B = display->bpp / 8, width = display->width, height = display->height;
    const std::int64_t stride = display->stride;
    if (B <= 0 || width <= 0 || height <= 0 || stride < width * B) return false;
    return stride * (height - 1) + width * B <= std::int64_t(display->fbSize);
}

}  // namespace

void _CreateOnScreenSurfaceWrapper(__DRIdrawablePriv *drawable, kweSURF_FORMAT format) {
    __DRIDisplay *display = drawable->display;
    kwtUINT32 gpu = _PhysToGpuAddr(display->physicalAddr, display->fbSize);
    // Follows the size the window has now, leaving full screen as well as entering it.
    drawable->fullScreenMode = gpu != kwvINVALID_GPU_ADDRESS && FillsScreen(drawable);
    if (display->physicalAddr == 0 || !drawable->fullScreenMode || !FramebufferHoldsScreen(display)) return;
    if (kwmIS_ERROR(kwoSURF_ConstructWrapper(nullptr, &display->renderTarget))) return;
    if (kwmIS_ERROR(kwoSURF_SetBuffer(display->renderTarget, kwvSURF_BITMAP, format, kwtUINT(display->stride),
                                      display->linearAddr, gpu)))
        return;
    kwoSURF_SetWindow(display->renderTarget, 0, 0, kwtUINT(display->width), kwtUINT(display->height));
}

extern "C" KW_EXPORT kweSTATUS kwoOS_MakeCurrent(kwtPOINTER localDisplay, HALNativeWindowType DrawDrawable,
                                                 HALNativeWindowType, kwtPOINTER Context, kwoSURF) {
    if (!localDisplay) return kwvSTATUS_INVALID_ARGUMENT;
    __DRIDisplay *display = DisplayOf(localDisplay);
    // Without the shared area there is no drawable lock and no stamp.
    if (!DRIConnectionComplete(display)) return kwvSTATUS_NOT_SUPPORTED;
    display->activeContext = _FindContext(display, Context);
    display->activeDrawable = _FindDrawable(display, DrawDrawable);
    __DRIcontextPriv *context = display->activeContext;
    __DRIdrawablePriv *drawable = display->activeDrawable;
    if (!context || !drawable) return kwvSTATUS_OUT_OF_RESOURCES;

    const bool rebound = context->drawablePriv != drawable || drawable->contextPriv != context;
    context->drawablePriv = drawable;
    drawable->contextPriv = context;
    if (!drawable->pStamp || StampChanged(drawable)) {
        const bool firstRefresh = !drawable->pStamp;
        LockDrawable(drawable);
        _UpdateDrawableInfoDrawableInfo(drawable);
        UnlockDrawable(drawable);
        if (firstRefresh) PointStamp(drawable);
    }

    _DestroyOnScreenSurfaceWrapper(display);
    _CreateOnScreenSurfaceWrapper(drawable, display->format);
    if (rebound)
        KW_LOG(kwvLOG_INFO, "bound context=%p window=0x%lx size=%dx%d full-screen=%d render-target=%s", Context,
               (unsigned long)DrawDrawable, drawable->w, drawable->h, int(drawable->fullScreenMode),
               display->renderTarget ? "built" : "none");
    return kwvSTATUS_OK;
}
