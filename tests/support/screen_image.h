// The whole screen as X shows it, and where it differs from what a test
// expects there: a frame that lands anywhere but its window's place shows.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The default screen's pixels, 0xRRGGBB each; empty when it cannot be read.
struct ScreenImage {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t At(int x, int y) const { return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
};

inline ScreenImage WholeScreen(Display *dpy) {
    XSync(dpy, False);
    ScreenImage s{DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy)), {}};
    XImage *image =
        XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, unsigned(s.width), unsigned(s.height), AllPlanes, ZPixmap);
    if (!image) return ScreenImage{};
    s.pixels.resize(std::size_t(s.width) * std::size_t(s.height));
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            s.pixels[std::size_t(y) * std::size_t(s.width) + std::size_t(x)] =
                std::uint32_t(XGetPixel(image, x, y)) & 0xffffffu;
    XDestroyImage(image);
    return s;
}

// Where the screen first differs from what `expected(x, y)` says it shows
// (0xRRGGBB), with how many pixels differ; empty when none does.
template <class Expected>
std::string Differences(const ScreenImage &screen, Expected expected) {
    if (screen.pixels.empty()) return "the screen could not be read";
    std::size_t count = 0;
    char first[96] = "";
    for (int y = 0; y < screen.height; ++y)
        for (int x = 0; x < screen.width; ++x) {
            const std::uint32_t want = expected(x, y) & 0xffffffu, got = screen.At(x, y);
            if (got == want) continue;
            if (count++ == 0) std::snprintf(first, sizeof first, "first at %d,%d: 0x%06x, not 0x%06x", x, y, got, want);
        }
    return count ? std::to_string(count) + " pixels differ, " + first : std::string();
}
