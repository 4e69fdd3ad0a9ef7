// Native pixmaps through plain Xlib: creating and destroying them, putting
// client pixels into them and reading their pixels back.  No GPU and no
// mapping is involved, and nothing is kept between calls.  The requests are
// flushed, never waited for: X errors reach the application's handler later.
// Only a draw asks the server first, for what it would otherwise refuse.
#include <X11/Xutil.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "kw_hal_user_dri.h"

namespace {

// The server refuses pixmaps beyond this size, and image coordinates on the
// wire are signed 16-bit.
constexpr kwtINT kMaxPixmapSide = 32767;

bool SideFits(kwtINT side) { return side > 0 && side <= kMaxPixmapSide; }

// Bits per pixel the connection stores pixels of `depth` in; 0 for a depth
// it has no pixmap format for.
int PixelSizeOfDepth(Display *dpy, int depth) {
    int count = 0, bitsPerPixel = 0;
    XPixmapFormatValues *formats = XListPixmapFormats(dpy, &count);
    for (int i = 0; formats && i < count; ++i)
        if (formats[i].depth == depth) bitsPerPixel = formats[i].bits_per_pixel;
    if (formats) XFree(formats);
    return bitsPerPixel;
}

void Diagnostic(const char *line) {
    std::puts(line);
    std::fflush(stdout);
}

}  // namespace

extern "C" {

KW_EXPORT kweSTATUS kwoOS_CreatePixmap(HALNativeDisplayType Display, kwtINT Width, kwtINT Height,
                                       kwtINT BitsPerPixel, HALNativePixmapType *Pixmap) {
    if (!Display || !Pixmap || !SideFits(Width) || !SideFits(Height)) return kwvSTATUS_INVALID_ARGUMENT;
    const Window root = RootWindow(Display, DefaultScreen(Display));
    unsigned int depth = 0;
    switch (BitsPerPixel) {
    case 16:
    case 32:
        depth = unsigned(BitsPerPixel);
        break;
    case 0: {
        kwsROOT_FORMAT format;
        if (!ProbeRootWindow(Display, &format) || format.bitsPerPixel <= 0) return kwvSTATUS_INVALID_ARGUMENT;
        depth = unsigned(format.bitsPerPixel);
        break;
    }
    default:
        return kwvSTATUS_INVALID_ARGUMENT;
    }
    *Pixmap = XCreatePixmap(Display, root, unsigned(Width), unsigned(Height), depth);
    if (*Pixmap == 0) return kwvSTATUS_OUT_OF_RESOURCES;
    XFlush(Display);
    return kwvSTATUS_OK;
}

KW_EXPORT kweSTATUS kwoOS_DestroyPixmap(HALNativeDisplayType Display, HALNativePixmapType Pixmap) {
    if (Pixmap == 0) return kwvSTATUS_OK;
    if (!Display) return kwvSTATUS_INVALID_ARGUMENT;
    // A mapping recorded for the pixmap stays until it is unmapped.
    XFreePixmap(Display, Pixmap);
    XFlush(Display);
    return kwvSTATUS_OK;
}

KW_EXPORT kweSTATUS kwoOS_DrawPixmap(HALNativeDisplayType Display, HALNativePixmapType Pixmap, kwtINT Left,
                                     kwtINT Top, kwtINT Right, kwtINT Bottom, kwtINT Width, kwtINT Height,
                                     kwtINT BitsPerPixel, kwtPOINTER Bits) {
    // Rows are Width x BitsPerPixel / 8 bytes with no padding, so only whole
    // bytes per pixel describe the caller's image exactly.
    if (!Display || Pixmap == 0 || !Bits || !SideFits(Width) || !SideFits(Height) || BitsPerPixel <= 0 ||
        BitsPerPixel > 32 || BitsPerPixel % 8 != 0)
        return kwvSTATUS_INVALID_ARGUMENT;

    // The one round trip: the server refuses an image of another depth than
    // the pixmap's, and one for a pixmap it does not know.  Knowing both, the
    // put itself cannot be refused, and is only flushed.
    Window root = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(Display, Pixmap, &root, &x, &y, &width, &height, &border, &depth))
        return kwvSTATUS_INVALID_ARGUMENT;
    // The caller's pixels hold values of the pixmap's depth, in no more bits
    // than the server stores them in: a depth of 24 takes pixels of 24 or 32
    // bits, and Xlib widens the 24-bit ones to the 32 bits of the server's.
    const int stored = PixelSizeOfDepth(Display, int(depth));
    if (BitsPerPixel < kwtINT(depth) || BitsPerPixel > stored) return kwvSTATUS_INVALID_ARGUMENT;

    GC gc = XCreateGC(Display, Pixmap, 0, nullptr);
    XImage *image = XCreateImage(Display, DefaultVisual(Display, DefaultScreen(Display)), depth, ZPixmap, 0,
                                 static_cast<char *>(Bits), unsigned(Width), unsigned(Height), 8, 0);
    if (image) {
        image->bits_per_pixel = BitsPerPixel;
        image->bytes_per_line = Width * BitsPerPixel / 8;
        if (!XInitImage(image)) {
            image->data = nullptr;
            XDestroyImage(image);
            image = nullptr;
        }
    }
    if (!image) {
        XFreeGC(Display, gc);
        return kwvSTATUS_OUT_OF_RESOURCES;
    }

    // Only the part of the rectangle that lies within the caller's image is
    // transferred.
    const kwtINT left = std::max(Left, 0), top = std::max(Top, 0);
    const kwtINT right = std::min(Right, Width), bottom = std::min(Bottom, Height);
    int put = 0;
    if (left < right && top < bottom)
        put = XPutImage(Display, Pixmap, gc, image, left, top, left, top, unsigned(right - left),
                        unsigned(bottom - top));
    // Xlib's convention: a put answers 0, a flush non-zero once the requests
    // have left.
    const kweSTATUS status = put == 0 && XFlush(Display) != 0 ? kwvSTATUS_OK : kwvSTATUS_INVALID_ARGUMENT;

    image->data = nullptr;  // the pixels stay the caller's
    XDestroyImage(image);
    XFreeGC(Display, gc);
    return status;
}

KW_EXPORT kweSTATUS kwoOS_CopyPixmapBits(HALNativeDisplayType Display, HALNativePixmapType Pixmap,
                                         kwtUINT /* DstWidth: the rows' length comes from the strides */,
                                         kwtUINT DstHeight, kwtINT DstStride, kweSURF_FORMAT DstFormat,
                                         kwtPOINTER DstBits) {
    switch (DstFormat) {
    case kwvSURF_R5G6B5:
    case kwvSURF_X8R8G8B8:
    case kwvSURF_A8R8G8B8:
        break;  // the format only gates the call: no pixel is converted
    default:
        Diagnostic("kwoOS_GetPixmapInfo error format");
        return kwvSTATUS_INVALID_ARGUMENT;
    }
    if (!Display || DstStride <= 0) return kwvSTATUS_INVALID_ARGUMENT;

    Window root = 0;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    if (Pixmap == 0 || !XGetGeometry(Display, Pixmap, &root, &x, &y, &w, &h, &border, &depth)) {
        Diagnostic("kwoOS_GetPixmapInfo error");
        return kwvSTATUS_INVALID_ARGUMENT;
    }

    // Nowhere to copy to: the pixels are not read at all.
    if (!DstBits) return kwvSTATUS_OK;
    XImage *image = XGetImage(Display, Pixmap, x, y, w, h, AllPlanes, ZPixmap);
    if (!image) return kwvSTATUS_OK;
    if (image->data && image->bytes_per_line > 0 && image->height > 0) {
        const std::size_t srcStride = std::size_t(image->bytes_per_line);
        const std::size_t srcOffset = (std::size_t(image->xoffset) * std::size_t(image->bits_per_pixel)) >> 3;
        const std::size_t dstStride = std::size_t(DstStride);
        // Rows never reach past the end of a source row or beyond the
        // image's last row.
        const std::size_t rowLength =
            srcOffset < srcStride ? std::min(dstStride, srcStride - srcOffset) : 0;
        const std::size_t rows = std::min({std::size_t(DstHeight), std::size_t(h), std::size_t(image->height)});
        const char *src = image->data + srcOffset;
        auto *dst = static_cast<char *>(DstBits);
        if (dstStride == srcStride && srcOffset == 0) {
            std::memcpy(dst, src, rowLength * rows);
        } else {
            for (std::size_t row = 0; row < rows && rowLength; ++row)
                std::memcpy(dst + row * dstStride, src + row * srcStride, rowLength);
        }
    }
    XDestroyImage(image);
    return kwvSTATUS_OK;
}

}  // extern "C"
