// Queries about the native X display: opening and closing it, its size and
// pixel layout read from the root window.  Virtual displays, back-buffer
// access and swap intervals mean nothing to this backend.
#include <X11/Xutil.h>

#include "kw_hal_user_dri.h"

namespace {

// All 32 low bits set marks "no address". Both info queries store it as the physical address, and
// kwoOS_GetDisplayInfoEx2 compares against it, so the three must keep using the same value.
constexpr unsigned long kNoPhysicalAddress = 0xFFFFFFFFul;

// Operations this backend does not offer: nothing is written.
[[maybe_unused]] kweSTATUS _DisplayBufferRegions(HALNativeDisplayType, HALNativeWindowType, kwtINT, kwtINT_PTR) {
    return kwvSTATUS_NOT_SUPPORTED;
}

}  // namespace

// Fetches a single root pixel as a ZPixmap and reads the layout from the image's header; the
// pixel's value is never looked at. A null `format` asks only whether the root can be read, and on
// failure `format` is left unwritten.
kwtBOOL ProbeRootWindow(Display *dpy, kwsROOT_FORMAT *format) {
    XImage *image = XGetImage(dpy, RootWindow(dpy, DefaultScreen(dpy)), 0, 0, 1, 1, AllPlanes, ZPixmap);
    if (!image) return kwvFALSE;
    if (format) *format = {image->bits_per_pixel, image->depth, image->red_mask, image->green_mask, image->blue_mask};
    // Frees the pixel data along with the header, so the masks have to be copied out before this.
    XDestroyImage(image);
    return kwvTRUE;
}

// Measures the lowest unbroken run of set bits within the low 32. For 0xF800 the first loop stops
// at offset 11 and the second at end 16, giving length 5. An empty mask gives 0 and 0, and either
// output may be null.
void _GetColorBitsInfoFromMask(kwtSIZE_T Mask, kwtUINT *Length, kwtUINT *Offset) {
    if (!Length && !Offset) return;
    kwtUINT length = 0, offset = 0;
    if (Mask != 0) {
        while (offset < 32 && !((Mask >> offset) & 1)) ++offset;
        // The run ends at the first clear bit, so set bits above a gap are not counted: 0xF0F
        // gives offset 0 and length 4.
        kwtUINT end = offset;
        while (end < 32 && ((Mask >> end) & 1)) ++end;
        length = offset < 32 ? end - offset : 0;
        if (offset == 32) offset = 0;  // set bits only above bit 31
    }
    if (Length) *Length = length;
    if (Offset) *Offset = offset;
}

// With 5-6-5 masks 0xF800, 0x07E0 and 0x001F this yields length/offset pairs 11-based red 5/11,
// green 6/5 and blue 5/0.
void ColourBitsOfMasks(kwtSIZE_T red, kwtSIZE_T green, kwtSIZE_T blue, halDISPLAY_INFO *layout) {
    _GetColorBitsInfoFromMask(red, &layout->redLength, &layout->redOffset);
    _GetColorBitsInfoFromMask(green, &layout->greenLength, &layout->greenOffset);
    _GetColorBitsInfoFromMask(blue, &layout->blueLength, &layout->blueOffset);
}

extern "C" {

// Opens the default display, the one the environment names, and keeps it only if its root window
// can be probed. On success the caller owns the connection and closes it through
// kwoOS_DestroyDisplay.
KW_EXPORT kweSTATUS kwoOS_GetDisplay(HALNativeDisplayType *Display, kwtPOINTER) {
    if (!Display) return kwvSTATUS_INVALID_ARGUMENT;
    *Display = XOpenDisplay(nullptr);
    if (!*Display) return kwvSTATUS_OUT_OF_RESOURCES;
    if (ProbeRootWindow(*Display, nullptr)) return kwvSTATUS_OK;
    XCloseDisplay(*Display);
    *Display = nullptr;  // the caller must not keep the closed connection
    return kwvSTATUS_NOT_SUPPORTED;
}

// The index is ignored: every index opens a new connection to the same default display.
KW_EXPORT kweSTATUS kwoOS_GetDisplayByIndex(kwtINT, HALNativeDisplayType *Display, kwtPOINTER Context) {
    return kwoOS_GetDisplay(Display, Context);
}

// Each output is optional. Width and height come from what Xlib holds for the default screen.
KW_EXPORT kweSTATUS kwoOS_GetDisplayInfo(HALNativeDisplayType Display, kwtINT *Width, kwtINT *Height,
                                         kwtSIZE_T *Physical, kwtINT *Stride, kwtINT *BitsPerPixel) {
    if (!Display) return kwvSTATUS_INVALID_ARGUMENT;
    Screen *screen = XScreenOfDisplay(Display, DefaultScreen(Display));
    if (Width) *Width = WidthOfScreen(screen);
    if (Height) *Height = HeightOfScreen(screen);
    if (Physical) *Physical = kwtSIZE_T(kNoPhysicalAddress);
    if (Stride) *Stride = 0;
    kwsROOT_FORMAT format;
    // The probe is a server round trip, made only when the depth is wanted. If it fails,
    // *BitsPerPixel keeps the caller's value and the call still succeeds.
    if (BitsPerPixel && ProbeRootWindow(Display, &format)) *BitsPerPixel = format.bitsPerPixel;
    return kwvSTATUS_OK;
}

KW_EXPORT kweSTATUS kwoOS_GetDisplayInfoEx(HALNativeDisplayType Display, HALNativeWindowType,
                                           kwtUINT DisplayInfoSize, halDISPLAY_INFO *DisplayInfo) {
    // The size must match exactly, so a caller built with another layout of the record is refused
    // before anything is written.
    if (!Display || !DisplayInfo || DisplayInfoSize != sizeof(halDISPLAY_INFO)) return kwvSTATUS_INVALID_ARGUMENT;
    kwsROOT_FORMAT format;
    // Probing comes before the first write, so a failure leaves the caller's record untouched.
    if (!ProbeRootWindow(Display, &format)) return kwvSTATUS_NOT_SUPPORTED;
    halDISPLAY_INFO *info = DisplayInfo;
    ColourBitsOfMasks(format.redMask, format.greenMask, format.blueMask, info);
    Screen *screen = XScreenOfDisplay(Display, DefaultScreen(Display));
    info->width = WidthOfScreen(screen);
    info->height = HeightOfScreen(screen);
    info->stride = -1;
    info->bitsPerPixel = format.bitsPerPixel;
    // Alpha is taken as the bits of a pixel beyond its depth, placed just above the colour bits:
    // 32 bits at depth 24 give length 8 at offset 24, while 16 bits at depth 16 give length 0.
    info->alphaLength = kwtUINT(format.bitsPerPixel - format.depth);
    info->alphaOffset = kwtUINT(format.depth);
    info->logical = nullptr;
    info->physical = kNoPhysicalAddress;
    info->flip = 0;
    info->wrapFB = 1;
    return kwvSTATUS_OK;  // multiBuffer and backBufferY stay as the caller set them
}

KW_EXPORT kweSTATUS kwoOS_GetDisplayInfoEx2(HALNativeDisplayType Display, HALNativeWindowType Window,
                                            kwtPOINTER, kwtUINT DisplayInfoSize, halDISPLAY_INFO *DisplayInfo) {
    // The record is filled in even when the address check below then refuses the call.
    kweSTATUS status = kwoOS_GetDisplayInfoEx(Display, Window, DisplayInfoSize, DisplayInfo);
    if (status != kwvSTATUS_OK) return status;
    // This backend never hands out a framebuffer address.
    if (!DisplayInfo->logical || DisplayInfo->physical == kNoPhysicalAddress) return kwvSTATUS_NOT_SUPPORTED;
    return kwvSTATUS_OK;
}

KW_EXPORT kweSTATUS kwoOS_GetDisplayVirtual(HALNativeDisplayType, kwtINT *, kwtINT *) {
    return kwvSTATUS_NOT_SUPPORTED;
}

KW_EXPORT kweSTATUS kwoOS_GetDisplayBackbuffer(HALNativeDisplayType, HALNativeWindowType, kwtPOINTER *,
                                               kwoSURF *, kwtUINT *, kwtINT *, kwtINT *) {
    return kwvSTATUS_NOT_SUPPORTED;
}

KW_EXPORT kweSTATUS kwoOS_GetDisplayBackbufferEx(HALNativeDisplayType Display, HALNativeWindowType Window,
                                                 kwtPOINTER, kwtPOINTER *context, kwoSURF *surface,
                                                 kwtUINT *Offset, kwtINT *X, kwtINT *Y) {
    return kwoOS_GetDisplayBackbuffer(Display, Window, context, surface, Offset, X, Y);
}

KW_EXPORT kweSTATUS kwoOS_SetDisplayVirtual(HALNativeDisplayType, HALNativeWindowType, kwtUINT, kwtINT, kwtINT) {
    return kwvSTATUS_NOT_SUPPORTED;
}

KW_EXPORT kweSTATUS kwoOS_SetDisplayVirtualEx(HALNativeDisplayType Display, HALNativeWindowType Window,
                                              kwtPOINTER, kwoSURF, kwtUINT Offset, kwtINT X, kwtINT Y) {
    return kwoOS_SetDisplayVirtual(Display, Window, Offset, X, Y);
}

KW_EXPORT kweSTATUS kwoOS_SetSwapInterval(HALNativeDisplayType, kwtINT) { return kwvSTATUS_NOT_SUPPORTED; }

KW_EXPORT kweSTATUS kwoOS_SetSwapIntervalEx(HALNativeDisplayType, kwtINT, kwtPOINTER) {
    return kwvSTATUS_NOT_SUPPORTED;
}

KW_EXPORT kweSTATUS kwoOS_GetSwapInterval(HALNativeDisplayType, kwtINT_PTR, kwtINT_PTR) {
    return kwvSTATUS_NOT_SUPPORTED;
}

// A null display counts as already closed and succeeds.
KW_EXPORT kweSTATUS kwoOS_DestroyDisplay(HALNativeDisplayType Display) {
    if (Display) XCloseDisplay(Display);
    return kwvSTATUS_OK;
}

// Tests the pointer only; the server is not contacted.
KW_EXPORT kweSTATUS kwoOS_IsValidDisplay(HALNativeDisplayType Display) {
    return Display ? kwvSTATUS_OK : kwvSTATUS_INVALID_ARGUMENT;
}

KW_EXPORT kwtBOOL kwoOS_SynchronousFlip(HALNativeDisplayType) { return kwvFALSE; }

// Reports the default visual of the default screen, whichever visual a particular window uses.
KW_EXPORT kweSTATUS kwoOS_GetNativeVisualId(HALNativeDisplayType Display, kwtINT *nativeVisualId) {
    if (!Display || !nativeVisualId) return kwvSTATUS_INVALID_ARGUMENT;
    *nativeVisualId = kwtINT(XVisualIDFromVisual(DefaultVisual(Display, DefaultScreen(Display))));
    return kwvSTATUS_OK;
}

}  // extern "C"
