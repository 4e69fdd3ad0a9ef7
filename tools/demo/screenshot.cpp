#include "screenshot.h"

#include <png.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <X11/Xutil.h>

namespace demo {
namespace {

// A channel of `pixel` under `mask`, scaled to 8 bits.
std::uint32_t Channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1ul)) ++shift;
    const unsigned long max = mask >> shift;
    return std::uint32_t((((pixel & mask) >> shift) * 255ul + max / 2) / max);
}

// libpng reports errors by longjmp; everything this function owns before
// the jump is plain data, released after it.
bool WritePngFile(std::FILE *file, const Screenshot &shot, std::vector<png_byte> &rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(shot.width), png_uint_32(shot.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::size_t rowBytes = std::size_t(shot.width) * 3;
    for (int y = 0; y < shot.height; ++y) png_write_row(png, &rows[std::size_t(y) * rowBytes]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

Screenshot CaptureScreen(Display *dpy) {
    const int screen = DefaultScreen(dpy);
    Screenshot shot;
    shot.width = DisplayWidth(dpy, screen);
    shot.height = DisplayHeight(dpy, screen);
    auto destroy = [](XImage *i) { XDestroyImage(i); };
    std::unique_ptr<XImage, decltype(destroy)> image(XGetImage(dpy, RootWindow(dpy, screen), 0, 0,
                                                               unsigned(shot.width), unsigned(shot.height),
                                                               AllPlanes, ZPixmap));
    if (!image) throw std::runtime_error("the X server gave no image of the root window");
    shot.pixels.resize(std::size_t(shot.width) * std::size_t(shot.height));
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) {
            unsigned long p = XGetPixel(image.get(), x, y);
            shot.pixels[std::size_t(y) * std::size_t(shot.width) + std::size_t(x)] =
                Channel(p, image->red_mask) << 16 | Channel(p, image->green_mask) << 8 |
                Channel(p, image->blue_mask);
        }
    return shot;
}

void WritePng(const Screenshot &shot, const std::string &path) {
    std::vector<png_byte> rows(std::size_t(shot.width) * std::size_t(shot.height) * 3);
    for (std::size_t i = 0; i < shot.pixels.size(); ++i) {
        rows[3 * i] = png_byte(shot.pixels[i] >> 16);
        rows[3 * i + 1] = png_byte(shot.pixels[i] >> 8);
        rows[3 * i + 2] = png_byte(shot.pixels[i]);
    }
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot create " + path);
    bool written = WritePngFile(file, shot, rows);
    if (std::fclose(file) != 0 || !written) throw std::runtime_error("cannot write " + path);
}

}  // namespace demo
