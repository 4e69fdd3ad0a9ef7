// The emulated server's own connection to Xvfb (XCB, so that errors come
// back per request and never reach an application's Xlib error handler),
// impervious to other clients' server grabs, as the driver inside a real
// server is: its round trips never wait for a grab's release (see
// worker.h for the one case where Xvfb would still set it aside).  Used by
// the driver's thread only, once set up, but for what the set-up told
// (ScreenOfRoot, Format, ShmMajor), which any thread may read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "region.h"

struct xcb_connection_t;

namespace emux {

struct DrawableGeometry {
    bool isWindow;
    int depth;
    int x, y;  // on the screen for a window, 0 for a pixmap
    int width, height;
    bool viewable;  // a mapped window whose ancestors are mapped
    std::uint32_t root;
};

// What decides which part of a window shows, in screen coordinates.
struct WindowLayout {
    // The window's inside, clipped by the insides of its ancestors (the
    // root's is the screen).
    Box bounds;
    // Mapped windows drawn over it, borders included, each as far as its
    // bounding shape reaches: the siblings stacked above it and above each
    // of its ancestors, and its own children.  Input-only windows draw
    // nothing and are left out.
    std::vector<Box> above;
    // The parts of its inside that its own bounding or clip shape leaves out.
    std::vector<Box> outsideShape;
};

// How Xvfb lays out the pixels of an image of one depth.
struct PixmapFormat {
    int bitsPerPixel;
    int scanlinePad;  // bits
};

class Control {
public:
    // Throws std::runtime_error.  Follows the structure of every root's
    // children from the start.
    explicit Control(const std::string &display);
    ~Control();
    Control(const Control &) = delete;
    Control &operator=(const Control &) = delete;

    int Fd() const;
    std::optional<DrawableGeometry> Query(std::uint32_t drawable);
    std::optional<WindowLayout> Layout(std::uint32_t window);
    int ScreenOfRoot(std::uint32_t root) const;  // -1 when unknown
    std::optional<PixmapFormat> Format(int depth) const;
    // A graphics context of this connection for drawables of `depth` on the
    // screen of `root`, made on first use (0 when Xvfb refuses it).  Xvfb has
    // processed its creation once this returns, so any connection may name it.
    std::uint32_t GcFor(std::uint32_t root, int depth);
    // The major opcode of one of Xvfb's own extensions, 0 when it has none.
    std::uint8_t MajorOpcode(const char *name);
    // MIT-SHM with segments attached by descriptor (version 1.2): its major
    // opcode, 0 when Xvfb does not offer that.
    std::uint8_t ShmMajor() const { return shmMajor_; }
    // Xvfb attaches the memory of `fd` (read-only, unless Xvfb is to draw
    // into it) as a new segment, which any connection may name once this
    // returns: its id, 0 on failure.
    std::uint32_t AttachShm(int fd, bool writable = false);
    void DetachShm(std::uint32_t segment);
    // Watch a window's structure and visibility, its children and the
    // children of its ancestors.
    void Follow(std::uint32_t window);
    // Watch a window's structure only: its destruction in any way.
    void WatchDestroy(std::uint32_t window);
    // Watch a window's exposures: DrainEvents gives each exposed rectangle,
    // relative to the window's inside, to `exposed`.
    void WatchExposures(std::uint32_t window);
    void OnExposure(std::function<void(std::uint32_t window, Box area)> exposed) { exposed_ = std::move(exposed); }
    // A request without a reply, whole and in this connection's byte order
    // (the machine's), no longer than MaxRequestBytes.
    void Send(std::vector<std::uint8_t> request);
    std::size_t MaxRequestBytes();
    // A round trip: every event Xvfb sent before it has been received.
    void Sync();
    // Ends a job: a round trip when a request without a reply went out
    // since the last one, so that none is left waiting in Xvfb (where a
    // grab beginning would set the connection aside).
    void Settle();
    // Calls `changed` with each window whose structure or visibility an
    // event reports, and the window the event was reported to: the window
    // itself, or its parent for a change among that parent's children; and
    // whether the window was destroyed.  A change of the shape of a window
    // a layout was made of comes twice: reported to the window itself, and
    // to 0, as it may change the clip lists of the windows below it.
    void DrainEvents(
        const std::function<void(std::uint32_t window, std::uint32_t reportedTo, bool destroyed)> &changed);

    // Codes the server's extensions already use.
    struct UsedCodes {
        std::set<int> majors, events, errors;
    };
    UsedCodes Used();

private:
    void Select(std::uint32_t window, std::uint32_t mask);
    std::uint8_t QueryShm();
    // SHAPE (control_shape.cpp): ShapeNotify of the window from now on, and
    // the rectangles of one of its shapes (asked for by AskShape, its
    // replies read by ShapeRects).
    enum class ShapeKind : std::uint8_t { Bounding = 0, Clip = 1 };
    struct ShapeAsked {
        unsigned extents = 0, rectangles = 0;  // sequence numbers, 0 without SHAPE
        ShapeKind kind = ShapeKind::Bounding;
    };
    void QueryShape();
    void SelectShape(std::uint32_t window);
    ShapeAsked AskShape(std::uint32_t window, ShapeKind kind);
    std::optional<std::vector<Box>> ShapeRects(const ShapeAsked &asked);

    xcb_connection_t *c_ = nullptr;
    std::uint8_t shmMajor_ = 0;
    std::uint8_t shapeMajor_ = 0, shapeNotify_ = 0;  // 0: Xvfb has no SHAPE
    bool unanswered_ = false;  // a request without a reply sent since the last round trip
    std::map<std::uint32_t, std::uint32_t> masks_;  // event masks this connection selected
    std::map<std::pair<std::uint32_t, int>, std::uint32_t> gcs_;
    std::function<void(std::uint32_t, Box)> exposed_;
};

}  // namespace emux
