// What a window manager has made of an application's windows, read from
// the X server: the frame it put a window in, where the window shows, and
// the full-screen state an application asks it for (EWMH).  For the
// programs that check the screen beside the managers: the suite and the
// demo.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <ostream>

namespace emux {

// [x, x + width) x [y, y + height) on the screen.
struct ScreenArea {
    int x = 0, y = 0, width = 0, height = 0;
    bool Contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    bool Overlaps(const ScreenArea &o) const {
        return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
    }
    friend bool operator==(const ScreenArea &, const ScreenArea &) = default;
    friend std::ostream &operator<<(std::ostream &out, const ScreenArea &a) {  // as X geometries are written
        return out << a.width << "x" << a.height << "+" << a.x << "+" << a.y;
    }
};

// The top-level window holding `w`: the manager's frame of it, or `w`
// itself when nobody framed it (0 when it is gone).
Window TopLevelOf(Display *dpy, Window w);
// A window's inside, where the screen shows it (empty when it is gone).
ScreenArea InsideOf(Display *dpy, Window w);
// A top-level window's outside, its border included.
ScreenArea OutsideOf(Display *dpy, Window top);
// Put in a frame by the manager, and shown.
bool Framed(Display *dpy, Window w);

// Asks the manager to make a mapped window full screen or to give it its
// place back.
void RequestFullScreen(Display *dpy, Window w, bool on);
// Marks a window not yet mapped as wanting to be full screen from the
// start.
void StartFullScreen(Display *dpy, Window w);

// Polls `done` until it holds or `limit` has passed: the managers are other
// processes, which do what they are asked in their own time.
bool Eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace emux
