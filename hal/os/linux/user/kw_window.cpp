// Native windows: simple top-level windows on the default screen, placed and
// clamped to the screen, and the facts about a window EGL needs.
#include <X11/Xutil.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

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

// Whether `text` is well-formed UTF-8: no stray or missing continuation
// bytes, overlong forms, surrogates or values beyond U+10FFFF.
bool IsUtf8(const unsigned char *text) {
    while (*text) {
        const unsigned char lead = *text++;
        if (lead < 0x80) continue;
        int more = 0;
        std::uint32_t value = 0, least = 0;
        if ((lead & 0xE0) == 0xC0) more = 1, value = lead & 0x1F, least = 0x80;
        else if ((lead & 0xF0) == 0xE0) more = 2, value = lead & 0x0F, least = 0x800;
        else if ((lead & 0xF8) == 0xF0) more = 3, value = lead & 0x07, least = 0x10000;
        else return false;
        for (; more > 0; --more, ++text) {
            if ((*text & 0xC0) != 0x80) return false;
            value = value << 6 | (*text & 0x3F);
        }
        if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    }
    return true;
}

// The title in UTF-8.  One that is not UTF-8 is taken as Latin-1, what a
// window name without an encoding of its own holds.
std::string Utf8Title(const char *title) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(title);
    if (IsUtf8(bytes)) return title;
    std::string utf8;
    for (; *bytes; ++bytes) {
        if (*bytes < 0x80) {
            utf8 += char(*bytes);
        } else {
            utf8 += char(0xC0 | *bytes >> 6);
            utf8 += char(0x80 | (*bytes & 0x3F));
        }
    }
    return utf8;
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

kweSURF_FORMAT WindowFormatOfVisual(const __DRIDisplay *display, int depth, const Visual *visual) {
    if (depth == DefaultDepth(display->dpy, display->screen)) return display->format;
    if (!visual || depth <= 0 || depth > 32) return kwvSURF_UNKNOWN;
    halDISPLAY_INFO layout{};
    ColourBitsOfMasks(visual->red_mask, visual->green_mask, visual->blue_mask, &layout);
    const kwtUINT colourBits = layout.redLength + layout.greenLength + layout.blueLength;
    // The bits of the depth beyond the colour masks are alpha (a 32-bit
    // visual of 8-bit colours); a pixel's padding is not.
    layout.alphaLength = kwtUINT(depth) > colourBits ? kwtUINT(depth) - colourBits : 0;
    kweSURF_FORMAT format = kwvSURF_UNKNOWN;
    if (!SurfaceFormatOfLayout(&layout, &format)) return kwvSURF_UNKNOWN;
    return format;
}

kwtINT BytesPerPixelOfFormat(kweSURF_FORMAT format) {
    switch (format) {
    case kwvSURF_X4R4G4B4: case kwvSURF_A4R4G4B4: case kwvSURF_X1R5G5B5: case kwvSURF_A1R5G5B5:
    case kwvSURF_R5G6B5: case kwvSURF_A4B4G4R4: case kwvSURF_A1B5G5R5: case kwvSURF_X4B4G4R4:
    case kwvSURF_X1B5G5R5:
        return 2;
    case kwvSURF_R8G8B8:
        return 3;
    case kwvSURF_X8R8G8B8: case kwvSURF_A8R8G8B8: case kwvSURF_X8B8G8R8: case kwvSURF_A8B8G8R8:
        return 4;
    default:
        return 0;
    }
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
    // A window manager's close button then sends a request, which
    // kwoOS_GetEvent reports as HAL_CLOSE, instead of killing the client.
    Atom deleteWindow = XInternAtom(Display, "WM_DELETE_WINDOW", False);
    if (deleteWindow != None) XSetWMProtocols(Display, *Window, &deleteWindow, 1);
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
    std::string title = Utf8Title(Title ? Title : "");
    char *list[] = {title.data()};
    // WM_NAME for every window manager: Latin-1 (STRING) where each
    // character is one of it, else compound text, which Xlib decodes.
    XTextProperty text{};
    if (Xutf8TextListToTextProperty(Display, list, 1, XStdICCTextStyle, &text) < Success) {
        text = XTextProperty{};
        XStringListToTextProperty(list, 1, &text);
    }
    XSetWMProperties(Display, Window, &text, &text, nullptr, 0, nullptr, nullptr, nullptr);
    if (text.value) XFree(text.value);

    // The same name in UTF-8, for window managers that read the EWMH's.
    char *names[] = {const_cast<char *>("_NET_WM_NAME"), const_cast<char *>("_NET_WM_ICON_NAME"),
                     const_cast<char *>("UTF8_STRING")};
    Atom atoms[3] = {};
    if (XInternAtoms(Display, names, 3, False, atoms)) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(title.data());
        for (Atom property : {atoms[0], atoms[1]})
            XChangeProperty(Display, Window, property, atoms[2], 8, PropModeReplace, bytes, int(title.size()));
    }
    return kwvSTATUS_OK;
}

KW_EXPORT kweSTATUS kwoOS_CapturePointer(HALNativeDisplayType, HALNativeWindowType) {
    return kwvSTATUS_NOT_SUPPORTED;
}

}  // extern "C"
