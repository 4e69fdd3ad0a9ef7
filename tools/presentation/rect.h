// Rectangles on the screen, and the window that covers part of the
// fallback path's window.
#pragma once

namespace demo {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool Empty() const { return width <= 0 || height <= 0; }
};

// A window over the lower right part of `window`, as another client's
// dialog or panel would be, reaching past its right and lower edges.  It is
// empty for a window narrower or lower than 2 pixels.
inline Rect CoverOf(const Rect &window) {
    return {window.x + window.width / 2, window.y + window.height / 2, window.width / 2 + window.width / 8,
            window.height / 2 + window.height / 8};
}

}  // namespace demo
