// The emulated server's own connection to Xvfb (XCB, so that errors come
// back per request and never reach an application's Xlib error handler).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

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

class Control {
public:
    explicit Control(const std::string &display);  // throws std::runtime_error
    ~Control();
    Control(const Control &) = delete;
    Control &operator=(const Control &) = delete;

    int Fd() const;
    std::optional<DrawableGeometry> Query(std::uint32_t drawable);
    int ScreenOfRoot(std::uint32_t root) const;  // -1 when unknown
    // Watch a window's structure and visibility.
    void Follow(std::uint32_t window);
    // A round trip: every event Xvfb sent before it has been received.
    void Sync();
    // Calls `changed` with each window whose structure or visibility an
    // event reports.
    void DrainEvents(const std::function<void(std::uint32_t window)> &changed);

    // Codes the server's extensions already use.
    struct UsedCodes {
        std::set<int> majors, events, errors;
    };
    UsedCodes Used();

private:
    xcb_connection_t *c_ = nullptr;
};

}  // namespace emux
