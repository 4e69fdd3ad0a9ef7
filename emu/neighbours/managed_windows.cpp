/*
 * Asks the X server about windows and sends full-screen requests, keeping no state between calls.
 * TopLevelOf climbs the window tree, and Framed builds on its answer. RequestFullScreen returns
 * before anything has changed, so its effect has to be polled for, as Eventually does.
 */
#include "managed_windows.h"

#include <X11/Xatom.h>

#include <thread>

namespace emux {

Window TopLevelOf(Display *dpy, Window w) {
    for (;;) {
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return 0;
        if (children) XFree(children);
        // A child of the root ends the climb: an unframed `w` returns itself at once.
        if (parent == root) return w;
        w = parent;
    }
}

ScreenArea InsideOf(Display *dpy, Window w) {
    XWindowAttributes a;
    int x = 0, y = 0;
    Window child;
    // The attributes' x and y are relative to the parent, a frame perhaps, so the origin is
    // translated to the root.
    if (!XGetWindowAttributes(dpy, w, &a) || !XTranslateCoordinates(dpy, w, a.root, 0, 0, &x, &y, &child)) return {};
    return {x, y, a.width, a.height};
}

ScreenArea OutsideOf(Display *dpy, Window top) {
    Window root;
    int x, y;
    unsigned width, height, border, depth;
    if (!XGetGeometry(dpy, top, &root, &x, &y, &width, &height, &border, &depth)) return {};
    // X sizes leave the border out: width 100 with border 2 gives 104.
    return {x, y, int(width + 2 * border), int(height + 2 * border)};
}

bool Framed(Display *dpy, Window w) {
    XWindowAttributes a;
    const Window top = TopLevelOf(dpy, w);
    // IsViewable also needs every ancestor mapped, so an unmapped frame gives false.
    return top && top != w && XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
}

void RequestFullScreen(Display *dpy, Window w, bool on) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = on ? 1 : 0;  // add, remove
    e.xclient.data.l[1] = long(XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False));
    e.xclient.data.l[3] = 1;  // from an application
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(dpy);
}

void StartFullScreen(Display *dpy, Window w) {
    Atom state = XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False);
    // Replacing drops any other state already listed. Nothing is flushed here.
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&state), 1);
}

bool Eventually(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Tested before the deadline, so `done` runs at least once even with a zero limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace emux
