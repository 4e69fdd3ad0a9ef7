// What the soaks expect of the whole screen, and the screen as the X
// server shows it.  A picture holds, per pixel, the 24-bit colour that must
// be there, or kAnyColour where the design leaves the pixel open; the
// reader takes one image of the root window straight from the X server
// behind the emulated one, so that reading costs no trip through the proxy.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace reliability {

constexpr std::uint32_t kAnyColour = 0xff000000u;  // colours have no top byte
constexpr int kDesktop = -1;                       // no window shows there

struct Area {
    int x, y, width, height;
};

class Picture {
public:
    Picture() = default;
    Picture(int width, int height, std::uint32_t colour)
        : width_(width), height_(height), pixels_(std::size_t(width) * std::size_t(height), colour) {}
    int Width() const { return width_; }
    int Height() const { return height_; }
    bool Empty() const { return pixels_.empty(); }
    std::uint32_t &At(int x, int y) { return pixels_[std::size_t(y) * std::size_t(width_) + std::size_t(x)]; }
    std::uint32_t At(int x, int y) const { return pixels_[std::size_t(y) * std::size_t(width_) + std::size_t(x)]; }
    // Where two possible outcomes differ, the pixel is open.
    void Merge(const Picture &other);
    bool operator==(const Picture &other) const = default;

private:
    int width_ = 0, height_ = 0;
    std::vector<std::uint32_t> pixels_;
};

// Which window shows at each pixel of the screen: the topmost mapped one
// whose area covers it (windows without borders, as the backend makes
// them), or kDesktop.
class Coverage {
public:
    Coverage(int width, int height) : width_(width), height_(height), owner_(std::size_t(width) * height, kDesktop) {}
    // `index` covers `area` above everything placed before it.
    void Place(int index, const Area &area);
    int At(int x, int y) const { return owner_[std::size_t(y) * std::size_t(width_) + std::size_t(x)]; }
    bool ShowsWhole(int index, const Area &area) const;  // all of it on the screen, none covered
    bool ShowsNothing(int index) const;

private:
    int width_, height_;
    std::vector<std::int8_t> owner_;
};

// Where what the screen shows differs from a picture.
struct Difference {
    std::size_t pixels = 0;
    int x = 0, y = 0;
    std::uint32_t seen = 0, wanted = 0;
};

class ScreenReader {
public:
    // `display`: the real X server's name; the image is of its default
    // screen's root window.
    explicit ScreenReader(const std::string &display);
    ~ScreenReader();
    ScreenReader(const ScreenReader &) = delete;
    ScreenReader &operator=(const ScreenReader &) = delete;
    bool Connected() const { return dpy_ != nullptr; }
    // The screen as 24-bit colours, row by row; false when it cannot be read.
    bool Read(std::vector<std::uint32_t> *pixels);
    // The desktop as the X server paints it where no window is: the cursor
    // hidden by `client` (the X server would draw it into the screen), the
    // root window cleared of anything an earlier run left, then read.
    bool ReadDesktop(Display *client, std::vector<std::uint32_t> *pixels);

private:
    Display *dpy_;
};

Difference Compare(const Picture &wanted, const std::vector<std::uint32_t> &seen);

// "0x123456", or "any colour".
std::string ColourName(std::uint32_t colour);

}  // namespace reliability
