// Screenshots of the whole X screen, as the X server shows it, and their
// PNG files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace demo {

struct Screenshot {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row

    std::uint32_t At(int x, int y) const { return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
};

// The root window of the display's default screen (one GetImage request);
// throws std::runtime_error when the server does not give it.
Screenshot CaptureScreen(Display *dpy);

// An 8-bit RGB PNG; throws std::runtime_error when the file cannot be
// written.
void WritePng(const Screenshot &shot, const std::string &path);

}  // namespace demo
