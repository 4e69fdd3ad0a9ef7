// Native windows: simple top-level windows on the default screen, placed and
// clamped to the screen, and the facts about a window EGL needs.
#include <X11/Xutil.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "kw_hal_user_dri.h"

namespace {

// "DRI_IGNORE_DISPLAY_SIZE" as a decimal integer: 0 when unset or not a
// number; digits beyond what an int holds saturate instead of overflowing.
kwtINT IgnoreDisplaySize() {
    const char *text = std::getenv("DRI_IGNORE_DISPLAY_SIZE");
    if (!text) return 0;
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    long long value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text)
        if (value < INT_MAX) value = value * 10 + (*text - '0');
    if (value > INT_MAX) value = INT_MAX;
    return kwtINT(negative ? -value : value);
}

}  // namespace

kwtBOOL SurfaceFormatOfLayout(const halDISPLAY_INFO *layout, kweSURF_FORMAT *format) {
    const halDISPLAY_INFO &info = *layout;
    bool blueLow = info.blueOffset == 0, alpha = info.alphaLength != 0;
    auto pick = [&](kweSURF_FORMAT xrgb, kweSURF_FORMAT argb, kweSURF_FORMAT xbgr, kweSURF_FORMAT abgr) {
        *format = blueLow ? (alpha ? argb : xrgb) : (alpha ? abgr : xbgr);
        return kwvTRUE;
    };
    switch (info.greenLength) {
    case 4: return pick(kwvSURF_X4R4G4B4, kwvSURF_A4R4G4B4, kwvSURF_X4B4G4R4, kwvSURF_A4B4G4R4);
    case 5: return pick(kwvSURF_X1R5G5B5, kwvSURF_A1R5G5B5, kwvSURF_X1B5G5R5, kwvSURF_A1B5G5R5);
    case 6: *format = kwvSURF_R5G6B5; return kwvTRUE;
    case 8: return pick(kwvSURF_X8R8G8B8, kwvSURF_A8R8G8B8, kwvSURF_X8B8G8R8, kwvSURF_A8B8G8R8);
    }
    return kwvFALSE;
}

extern "C" {

KW_EXPORT kweSTATUS kwoOS_CreateWindow(HALNativeDisplayType Display, kwtINT X, kwtINT Y, kwtINT Width,
                                       kwtINT Height, HALNativeWindowType *Window) {
    if (!Display || !Window) return kwvSTATUS_INVALID_ARGUMENT;
    int screenNumber = DefaultScreen(Display);
    Screen *screen = XScreenOfDisplay(Display, screenNumber);
    const kwtINT sw = WidthOfScreen(screen), sh = HeightOfScreen(screen);
    const kwtINT ignoreDisplaySize = IgnoreDisplaySize();

    // Placed in 64 bits: no kwtINT the caller passes can overflow here.
    std::int64_t x = X, y = Y, width = Width, height = Height;
    if (width == 0) width = sw;
    if (height == 0) height = sh;
    if (x == -1) x = (sw - width) / 2;
    if (y == -1) y = (sh - height) / 2;
    if (x < 0) x = 0;
    if (y < 0) y = 0;
    if (!ignoreDisplaySize) {
        if (x > sw - width) width = sw - x;
        if (y > sh - height) height = sh - y;
    }

    // What X cannot create is refused here rather than left to an
    // asynchronous X error: sizes of 1 to 65535, positions that fit 16 bits.
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535 || x > 32767 || y > 32767)
        return kwvSTATUS_INVALID_ARGUMENT;
    X = kwtINT(x), Y = kwtINT(y), Width = kwtINT(width), Height = kwtINT(height);

    XSetWindowAttributes attributes{};
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    *Window = XCreateWindow(Display, RootWindow(Display, screenNumber), X, Y, unsigned(Width), unsigned(Height), 0,
                            DefaultDepth(Display, screenNumber), InputOutput, DefaultVisual(Display, screenNumber),
                            CWEventMask, &attributes);
    if (*Window == 0) return kwvSTATUS_OUT_OF_RESOURCES;
    XMoveWindow(Display, *Window, X, Y);
    return kwvSTATUS_OK;
}

KW_EXPORT kweSTATUS kwoOS_GetWindowInfo(HALNativeDisplayType Display, HALNativeWindowType Window, kwtINT *X,
                                        kwtINT *Y, kwtINT *Width, kwtINT *Height, kwtINT *BitsPerPixel,
                                        kwtUINT *Offset) {
    if (!Window || !Display) return kwvSTATUS_INVALID_ARGUMENT;
    XWindowAttributes attributes;
    // A window that is gone reports nothing (the X error goes to the
    // application's handler as usual).
    if (!XGetWindowAttributes(Display, Window, &attributes)) return kwvSTATUS_INVALID_ARGUMENT;
    if (X) *X = attributes.x;
    if (Y) *Y = attributes.y;
    if (Width) *Width = attributes.width;
    if (Height) *Height = attributes.height;
    kwsROOT_FORMAT format;
    if (BitsPerPixel && ProbeRootWindow(Display, &format)) *BitsPerPixel = format.bitsPerPixel;
    if (Offset) *Offset = 0;
    return kwvSTATUS_OK;
}

KW_EXPORT kweSTATUS kwoOS_GetWindowInfoEx(HALNativeDisplayType Display, HALNativeWindowType Window, kwtINT *X,
                                          kwtINT *Y, kwtINT *Width, kwtINT *Height, kwtINT *BitsPerPixel,
                                          kwtUINT *, kweSURF_FORMAT *Format) {
    if (!Format) return kwvSTATUS_INVALID_ARGUMENT;
    if (kwmIS_ERROR(kwoOS_GetWindowInfo(Display, Window, X, Y, Width, Height, BitsPerPixel, nullptr)))
        return kwvSTATUS_INVALID_ARGUMENT;
    halDISPLAY_INFO info;
    if (kwmIS_ERROR(kwoOS_GetDisplayInfoEx(Display, Window, sizeof info, &info))) return kwvSTATUS_INVALID_ARGUMENT;
    return SurfaceFormatOfLayout(&info, Format) ? kwvSTATUS_OK : kwvSTATUS_INVALID_ARGUMENT;
}

KW_EXPORT kweSTATUS kwoOS_DestroyWindow(HALNativeDisplayType Display, HALNativeWindowType Window) {
    if (!Window || !Display) return kwvSTATUS_INVALID_ARGUMENT;
    XUnmapWindow(Display, Window);
    XDestroyWindow(Display, Window);
    return kwvSTATUS_OK;
}

KW_EXPORT kweSTATUS kwoOS_ShowWindow(HALNativeDisplayType Display, HALNativeWindowType Window) {
    if (!Window || !Display) return kwvSTATUS_INVALID_ARGUMENT;
    XMapRaised(Display, Window);
    return kwvSTATUS_OK;
}

KW_EXPORT kweSTATUS kwoOS_HideWindow(HALNativeDisplayType Display, HALNativeWindowType Window) {
    if (!Window || !Display) return kwvSTATUS_INVALID_ARGUMENT;
    XUnmapWindow(Display, Window);
    return kwvSTATUS_OK;
}

KW_EXPORT kweSTATUS kwoOS_SetWindowTitle(HALNativeDisplayType Display, HALNativeWindowType Window,
                                         kwtCONST_STRING Title) {
    if (!Window || !Display) return kwvSTATUS_INVALID_ARGUMENT;
    XTextProperty text{};
    char *list[] = {const_cast<char *>(Title ? Title : "")};
    XStringListToTextProperty(list, 1, &text);
    XSetWMProperties(Display, Window, &text, &text, nullptr, 0, nullptr, nullptr, nullptr);
    if (text.value) XFree(text.value);
    return kwvSTATUS_OK;
}

KW_EXPORT kweSTATUS kwoOS_CapturePointer(HALNativeDisplayType, HALNativeWindowType) {
    return kwvSTATUS_NOT_SUPPORTED;
}

}  // extern "C"
