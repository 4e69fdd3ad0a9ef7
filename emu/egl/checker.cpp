#include "checker.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orb_emu.h"
#include "own_connection.h"

namespace emuegl {
namespace {

unsigned Every() {
    static const unsigned every = [] {
        const char *text = std::getenv("ORB_EMU_EGL_CHECK");
        if (!text || !*text) return 0u;
        char *end = nullptr;
        const unsigned long n = std::strtoul(text, &end, 10);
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

Rect Intersect(const Rect &a, const Rect &b) {
    const int x1 = std::max(a.x, b.x), y1 = std::max(a.y, b.y);
    const int x2 = std::min(a.x + a.width, b.x + b.width), y2 = std::min(a.y + a.height, b.y + b.height);
    return {x1, y1, x2 - x1, y2 - y1};
}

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

Showing Where(::Display *x, Window w) {
    Showing s;
    XWindowAttributes a;
    const Window root = DefaultRootWindow(x);
    Window child = 0, top = w;
    if (!XGetWindowAttributes(x, w, &a) || a.map_state != IsViewable ||
        !XTranslateCoordinates(x, w, root, 0, 0, &s.inside.x, &s.inside.y, &child))
        return s;
    s.inside.width = a.width, s.inside.height = a.height;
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
        if (above && XGetWindowAttributes(x, children[i], &o) && o.map_state == IsViewable && o.c_class == InputOutput)
            s.visible = Subtract(s.visible, {o.x, o.y, o.width + 2 * o.border_width, o.height + 2 * o.border_width});
    }
    if (children) XFree(children);
    std::erase_if(s.visible, [](const Rect &r) { return r.Empty(); });
    return s;
}

struct Comparison {
    std::size_t compared = 0, wrong = 0;
    int x = 0, y = 0;
    std::uint32_t screen = 0, frame = 0;
};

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
            const auto *frameRow = static_cast<const std::uint8_t *>(frame.cpu) + std::size_t(y - where.inside.y) * frame.stride;
            for (int x = r.x; x < r.x + r.width; ++x) {
                const std::uint32_t got = Pixel(screenRow, x, bytes), want = Pixel(frameRow, x - where.inside.x, bytes);
                ++c.compared;
                if (got != want && c.wrong++ == 0) c.x = x, c.y = y, c.screen = got, c.frame = want;
            }
        }
    }
    return c;
}

// The checks of the whole process, one at a time on their connections.
std::mutex checksLock;

constexpr const char *kOvertaken = "not judged: a window change overtook it";

// The frame's verdict, as checker.h gives its forms.  The window may change
// while it is looked for (moved, restacked, covered or uncovered): the
// frame is then looked for where the window shows now, until the window
// holds still with the frame on it or the time is up.  A window whose size
// is no longer the frame's cannot show it.
std::string Judge(::Display *x, const Surface &s, const orbemu::SurfaceInfo &frame, int bytes, unsigned width,
                  unsigned height) {
    if (width != frame.width || height != frame.height) return kOvertaken;
    const Screen *screen = DefaultScreenOfDisplay(x);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    Showing where = Where(x, s.xid);
    for (;;) {  // a compositing manager paints the frame in its own time
        if (where.visible.empty()) return "not judged: nothing of the window shows";
        if (where.inside.width != int(frame.width) || where.inside.height != int(frame.height)) return kOvertaken;
        XImage *image = XGetImage(x, DefaultRootWindow(x), 0, 0, unsigned(WidthOfScreen(screen)),
                                  unsigned(HeightOfScreen(screen)), AllPlanes, ZPixmap);
        if (!image) return "not judged: the screen could not be read";
        const Comparison c = image->bits_per_pixel == bytes * 8 ? Compare(image, where, frame, bytes) : Comparison{1, 1};
        XDestroyImage(image);
        const Showing now = Where(x, s.xid);
        const bool settled = now == where;
        char text[200];
        if (settled && c.wrong == 0) {
            std::snprintf(text, sizeof text, "right (%zu pixels)", c.compared);
            return text;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            if (!settled) return kOvertaken;
            std::snprintf(text, sizeof text, "wrong: %zu of %zu pixels differ, first at %d,%d: 0x%06x on the screen, "
                          "0x%06x rendered", c.wrong, c.compared, c.x, c.y, unsigned(c.screen), unsigned(c.frame));
            return text;
        }
        where = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

bool CheckDue(const Surface &s) { return Every() != 0 && s.window && (s.frames % Every() == 0 || s.checkOwed); }

void CheckFrame(Display &d, Surface &s, unsigned width, unsigned height) {
    std::lock_guard guard(checksLock);
    ::Display *x = OwnConnection(d, OwnUse::kChecks);
    const auto frame = orbemu::Describe(s.renderTarget);
    if (!x || !frame) return;
    XSync(d.native, False);  // what presented the frame has reached the server
    const std::string verdict = Judge(x, s, *frame, d.format == kwvSURF_R5G6B5 ? 2 : 4, width, height);
    // A frame not judged leaves the window owed a check: its next frame has one.
    s.checkOwed = verdict.starts_with("not judged");
    std::fprintf(stderr, "orb-emu-egl: check window 0x%lx frame %u: %s\n", s.xid, s.frames, verdict.c_str());
}

}  // namespace emuegl
