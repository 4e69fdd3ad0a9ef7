/*
 * Judges presented frames by comparing the rendered surface with pixels read back from the X root
 * window. CheckDue picks the frames by the interval Every reads; CheckFrame then has Where work
 * out which parts of the window are uncovered, reads the screen repeatedly until Compare finds no
 * difference or time runs out, and reports the outcome. Rectangles are in root-window coordinates
 * throughout. The extra X connection for each display sits in a map under connectionsLock, keyed
 * by the Display's address, so ForgetChecks has to run before that address can be reused.
 */
#include "checker.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "orb_emu.h"

namespace emuegl {
namespace {

// The environment is read once, on the first call, so a later change to the variable has no
// effect. Unset, empty and 0 all mean no checks.
unsigned Every() {
    static const unsigned every = [] {
        const char *text = std::getenv("ORB_EMU_EGL_CHECK");
        if (!text || !*text) return 0u;
        char *end = nullptr;
        const unsigned long n = std::strtoul(text, &end, 10);
        // A non-zero *end catches trailing text such as "3x" and text with no digits at all. "-1"
        // is caught by the upper bound, because strtoul wraps it to a huge value.
        if (*end || n > 1000000) {
            std::fprintf(stderr, "orb-emu-egl: ORB_EMU_EGL_CHECK=%s is not a whole number from 0 to 1000000: "
                                 "no frame is checked\n", text);
            return 0u;
        }
        return unsigned(n);
    }();
    return every;
}

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool Empty() const { return width <= 0 || height <= 0; }
    friend bool operator==(const Rect &, const Rect &) = default;
};

// Rectangles that do not meet give a negative or zero size instead of an error: {0,0,10,10} with
// {20,0,5,5} has x1 = 20 and x2 = 10, so width -10. Callers therefore test Empty() or loop in a
// way that such a size ends at once.
Rect Intersect(const Rect &a, const Rect &b) {
    const int x1 = std::max(a.x, b.x), y1 = std::max(a.y, b.y);
    const int x2 = std::min(a.x + a.width, b.x + b.width), y2 = std::min(a.y + a.height, b.y + b.height);
    return {x1, y1, x2 - x1, y2 - y1};
}

// Each rectangle the cut touches is replaced by up to four that do not overlap: full-width strips
// above and below, and pieces left and right at the cut's height. Cutting {20,30,40,50} out of
// {0,0,100,100} leaves {0,0,100,30}, {0,30,20,50}, {60,30,40,50} and {0,80,100,20}. As no pieces
// overlap, Compare counts no pixel twice.
std::vector<Rect> Subtract(const std::vector<Rect> &from, const Rect &cut) {
    std::vector<Rect> out;
    for (const Rect &a : from) {
        const Rect c = Intersect(a, cut);
        if (c.Empty()) {
            out.push_back(a);
            continue;
        }
        for (const Rect &piece : {Rect{a.x, a.y, a.width, c.y - a.y}, Rect{a.x, c.y, c.x - a.x, c.height},
                                  Rect{c.x + c.width, c.y, a.x + a.width - c.x - c.width, c.height},
                                  Rect{a.x, c.y + c.height, a.width, a.y + a.height - c.y - c.height}})
            if (!piece.Empty()) out.push_back(piece);
    }
    return out;
}

// Where the window shows on the screen: its inside, less the screen's
// outside and the top-level windows stacked above its own.
struct Showing {
    Rect inside;
    std::vector<Rect> visible;
    friend bool operator==(const Showing &a, const Showing &b) {
        return a.inside == b.inside && a.visible == b.visible;
    }
};

// An unmapped window or a failed query gives an empty `visible`, which CheckFrame takes as nothing
// to judge.
Showing Where(::Display *x, Window w) {
    Showing s;
    XWindowAttributes a;
    const Window root = DefaultRootWindow(x);
    Window child = 0, top = w;
    if (!XGetWindowAttributes(x, w, &a) || a.map_state != IsViewable ||
        !XTranslateCoordinates(x, w, root, 0, 0, &s.inside.x, &s.inside.y, &child))
        return s;
    s.inside.width = a.width, s.inside.height = a.height;
    // Stacking order is known among the root's children, so the climb has to end at the ancestor
    // directly below the root before the stacking loop can look for it.
    for (;;) {  // the top-level window holding it: a manager's frame, or itself
        Window rootOf = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x, top, &rootOf, &parent, &children, &count)) return {};
        if (children) XFree(children);
        if (parent == root || parent == 0) break;
        top = parent;
    }
    const Screen *screen = DefaultScreenOfDisplay(x);
    s.visible = {Intersect(s.inside, {0, 0, WidthOfScreen(screen), HeightOfScreen(screen)})};
    Window rootOf = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, root, &rootOf, &parent, &children, &count)) return {};
    bool above = false;  // children come bottom first
    for (unsigned i = 0; i < count; ++i) {
        if (children[i] == top) {
            above = true;
            continue;
        }
        XWindowAttributes o;
        // InputOnly windows paint nothing and so hide nothing. The position X reports is the outer
        // corner of the border while the size leaves the border out, hence twice the border width
        // is added.
        if (above && XGetWindowAttributes(x, children[i], &o) && o.map_state == IsViewable && o.c_class == InputOutput)
            s.visible = Subtract(s.visible, {o.x, o.y, o.width + 2 * o.border_width, o.height + 2 * o.border_width});
    }
    if (children) XFree(children);
    // A window wholly off the screen starts with an empty rectangle, and Subtract keeps it.
    // Without this step `visible` would look non-empty.
    std::erase_if(s.visible, [](const Rect &r) { return r.Empty(); });
    return s;
}

struct Comparison {
    std::size_t compared = 0, wrong = 0;
    int x = 0, y = 0;
    std::uint32_t screen = 0, frame = 0;
};

// In the four-byte case the top byte is masked off, so alpha or padding that differs between
// screen and frame does not count as a wrong pixel.
std::uint32_t Pixel(const std::uint8_t *row, int x, int bytes) {
    return bytes == 2 ? *reinterpret_cast<const std::uint16_t *>(row + 2 * x)
                      : *reinterpret_cast<const std::uint32_t *>(row + 4 * x) & 0xffffffu;
}

// The frame against the screen where the window shows, as far as the frame
// reaches: a window resized since the frame was rendered may be larger.
Comparison Compare(XImage *image, const Showing &where, const orbemu::SurfaceInfo &frame, int bytes) {
    Comparison c;
    const Rect rendered{where.inside.x, where.inside.y, int(frame.width), int(frame.height)};
    for (const Rect &shown : where.visible) {
        const Rect r = Intersect(shown, rendered);
        for (int y = r.y; y < r.y + r.height; ++y) {
            const auto *screenRow = reinterpret_cast<const std::uint8_t *>(image->data) + std::size_t(y) * image->bytes_per_line;
            // Screen rows are indexed by root coordinates, frame rows from the window's own top.
            // With the window at y = -20, screen row 0 is compared with frame row 20.
            const auto *frameRow = static_cast<const std::uint8_t *>(frame.cpu) + std::size_t(y - where.inside.y) * frame.stride;
            for (int x = r.x; x < r.x + r.width; ++x) {
                const std::uint32_t got = Pixel(screenRow, x, bytes), want = Pixel(frameRow, x - where.inside.x, bytes);
                ++c.compared;
                // `wrong` is bumped just for differing pixels, and the position and values kept
                // are those of the first one.
                if (got != want && c.wrong++ == 0) c.x = x, c.y = y, c.screen = got, c.frame = want;
            }
        }
    }
    return c;
}

std::mutex connectionsLock;
// Never freed, as the displays it is kept for: a program that ends without
// eglTerminate leaves each connection open, not lost.
auto &connections = *new std::map<const Display *, ::Display *>;

::Display *ConnectionFor(const Display &d) {
    // The lock covers the map, not the use of the connection returned. A failed open leaves a null
    // entry, which the next call tries to open again.
    std::lock_guard guard(connectionsLock);
    ::Display *&x = connections[&d];
    if (!x) x = XOpenDisplay(DisplayString(d.native));
    return x;
}

}  // namespace

// The test for 0 comes first because it also keeps the modulo from dividing by zero. With an
// interval of 3, frames 3, 6 and 9 are due.
bool CheckDue(const Surface &s) { return Every() != 0 && s.window && s.frames % Every() == 0; }

void CheckFrame(Display &d, const Surface &s, unsigned width, unsigned height) {
    ::Display *x = ConnectionFor(d);
    const auto frame = orbemu::Describe(s.renderTarget);
    if (!x || !frame) return;
    const int bytes = d.format == kwvSURF_R5G6B5 ? 2 : 4;
    auto say = [&](const char *verdict) {
        std::fprintf(stderr, "orb-emu-egl: check window 0x%lx frame %u: %s\n", s.xid, s.frames, verdict);
    };
    // The two connections have no order between them: without this round trip the screen could be
    // read before the server had handled the requests that draw the frame.
    XSync(d.native, False);  // what presented the frame has reached the server
    const Showing before = Where(x, s.xid);
    if (before.visible.empty()) return say("not judged: nothing of the window shows");
    const Screen *screen = DefaultScreenOfDisplay(x);
    Comparison c;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {  // a compositing manager paints the frame in its own time
        XImage *image = XGetImage(x, DefaultRootWindow(x), 0, 0, unsigned(WidthOfScreen(screen)),
                                  unsigned(HeightOfScreen(screen)), AllPlanes, ZPixmap);
        if (!image) return say("not judged: the screen could not be read");
        // An image whose pixel size differs from the frame's cannot be read by Pixel, so it is
        // entered as one wrong pixel out of one and never passes.
        c = image->bits_per_pixel == bytes * 8 ? Compare(image, before, *frame, bytes) : Comparison{1, 1};
        XDestroyImage(image);
        // The deadline is tested after a comparison, so the screen is looked at at least once. The
        // calling thread is held here for the whole wait.
        if (c.wrong == 0 || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The window is looked up again after the last read, because a move or restacking in between
    // makes `before` describe the wrong pixels. This outranks the comparison: even a match is then
    // not reported as right.
    const bool overtaken = !(Where(x, s.xid) == before) || width != s.width || height != s.height ||
                           before.inside.width != int(s.width) || before.inside.height != int(s.height);
    char text[200];
    if (overtaken) {
        say("not judged: a window change overtook it");
    } else if (c.wrong == 0) {
        std::snprintf(text, sizeof text, "right (%zu pixels)", c.compared);
        say(text);
    } else {
        std::snprintf(text, sizeof text, "wrong: %zu of %zu pixels differ, first at %d,%d: 0x%06x on the screen, "
                      "0x%06x rendered", c.wrong, c.compared, c.x, c.y, unsigned(c.screen), unsigned(c.frame));
        say(text);
    }
}

// Closes the connection and drops the entry, so that a later Display at the same address does not
// inherit it. No CheckFrame for this display may still be running, as the lock does not protect a
// connection in use.
void ForgetChecks(const Display &d) {
    std::lock_guard guard(connectionsLock);
    if (auto it = connections.find(&d); it != connections.end()) {
        if (it->second) XCloseDisplay(it->second);
        connections.erase(it);
    }
}

}  // namespace emuegl
