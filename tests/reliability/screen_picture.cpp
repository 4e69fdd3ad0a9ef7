/*
 * Works out which window owns each pixel, reads what a display's root window shows, and finds
 * where that departs from a wanted picture. A later Place overwrites an earlier one, so windows go
 * in bottom first. Read delivers 24-bit values row by row, the order in which Compare indexes
 * them.
 */
#include "screen_picture.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstdio>

namespace reliability {

// An open pixel on either side stays open: it differs from a definite colour, and two open ones
// are equal.
void Picture::Merge(const Picture &other) {
    for (std::size_t i = 0; i < pixels_.size() && i < other.pixels_.size(); ++i)
        if (pixels_[i] != other.pixels_[i]) pixels_[i] = kAnyColour;
}

void Coverage::Place(int index, const Area &area) {
    const int x1 = std::max(area.x, 0), y1 = std::max(area.y, 0);
    // On a screen 800 wide, x 790 with width 50 fills 10 pixels a row; an area wholly to the left
    // gives a negative span, taken as 0.
    const int x2 = std::min(area.x + area.width, width_), y2 = std::min(area.y + area.height, height_);
    for (int y = y1; y < y2; ++y)
        std::fill_n(&owner_[std::size_t(y) * std::size_t(width_) + std::size_t(x1)], std::max(x2 - x1, 0),
                    std::int8_t(index));
}

bool Coverage::ShowsWhole(int index, const Area &area) const {
    // A window reaching past any screen edge never counts as whole, even if nothing covers it.
    if (area.x < 0 || area.y < 0 || area.x + area.width > width_ || area.y + area.height > height_) return false;
    for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x)
            if (At(x, y) != index) return false;
    return true;
}

// True for a window fully covered, placed off the screen or not placed at all.
bool Coverage::ShowsNothing(int index) const {
    return std::find(owner_.begin(), owner_.end(), std::int8_t(index)) == owner_.end();
}

// A failed open leaves dpy_ null, which Read reports as false.
ScreenReader::ScreenReader(const std::string &display) : dpy_(XOpenDisplay(display.c_str())) {}

ScreenReader::~ScreenReader() {
    if (dpy_) XCloseDisplay(dpy_);
}

bool ScreenReader::ReadDesktop(Display *client, std::vector<std::uint32_t> *pixels) {
    XFixesHideCursor(client, DefaultRootWindow(client));
    // Zero width and height clear through to the window's far edges.
    XClearArea(client, DefaultRootWindow(client), 0, 0, 0, 0, False);
    // Read uses another connection, and the server keeps no order between connections, so the
    // clear must be finished first.
    XSync(client, False);
    return Read(pixels);
}

bool ScreenReader::Read(std::vector<std::uint32_t> *pixels) {
    if (!dpy_) return false;
    const int screen = DefaultScreen(dpy_);
    const unsigned width = unsigned(DisplayWidth(dpy_, screen)), height = unsigned(DisplayHeight(dpy_, screen));
    XImage *image = XGetImage(dpy_, RootWindow(dpy_, screen), 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return false;
    pixels->resize(std::size_t(width) * height);
    // The common case read straight from the image's rows; any other
    // layout pixel by pixel.
    const bool words = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
    for (unsigned y = 0; y < height; ++y) {
        const char *row = image->data + std::size_t(y) * std::size_t(image->bytes_per_line);
        for (unsigned x = 0; x < width; ++x) {
            std::uint32_t value;
            if (words) {
                const auto *p = reinterpret_cast<const unsigned char *>(row + 4 * std::size_t(x));
                // Bytes 33 22 11 (hex) become 0x112233; the fourth byte is left out, as the mask
                // does in the other branch.
                value = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
            } else {
                value = std::uint32_t(XGetPixel(image, int(x), int(y))) & 0xffffffu;
            }
            (*pixels)[std::size_t(y) * width + x] = value;
        }
    }
    XDestroyImage(image);
    return true;
}

Difference Compare(const Picture &wanted, const std::vector<std::uint32_t> &seen) {
    Difference d;
    if (seen.size() != std::size_t(wanted.Width()) * std::size_t(wanted.Height())) {
        // At least 1, so that even an empty reading counts as a difference; no position or colours
        // are set.
        d.pixels = std::max<std::size_t>(seen.size(), 1);
        return d;
    }
    for (int y = 0; y < wanted.Height(); ++y)
        for (int x = 0; x < wanted.Width(); ++x) {
            const std::uint32_t want = wanted.At(x, y), got = seen[std::size_t(y) * std::size_t(wanted.Width()) + x];
            if (want == kAnyColour || want == got) continue;
            // Only the first difference, topmost row first and then leftmost, is recorded; later
            // ones just add to the count.
            if (d.pixels++ == 0) d.x = x, d.y = y, d.seen = got, d.wanted = want;
        }
    return d;
}

std::string ColourName(std::uint32_t colour) {
    if (colour == kAnyColour) return "any colour";
    char text[16];
    std::snprintf(text, sizeof text, "0x%06x", colour & 0xffffffu);
    return text;
}

}  // namespace reliability
