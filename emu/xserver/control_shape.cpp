// The control connection's use of Xvfb's SHAPE extension: the shapes of the
// windows that decide a clip list, and their changes.
#include "control.h"

#include "freed.h"

#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstring>

namespace emux {
namespace {

xcb_extension_t shape = {"SHAPE", 0};
constexpr std::uint8_t kShapeQueryExtents = 5, kShapeSelectInput = 6, kShapeGetRectangles = 8;

}  // namespace

void Control::QueryShape() {
    const xcb_query_extension_reply_t *present = xcb_get_extension_data(c_, &shape);
    if (!present || !present->present) return;
    shapeMajor_ = present->major_opcode;
    shapeNotify_ = present->first_event;  // ShapeNotify is its only event
}

// Selected before the shape is asked, so that no change falls between.
void Control::SelectShape(std::uint32_t window) {
    if (!shapeMajor_) return;
    std::uint8_t request[12] = {};
    std::memcpy(request + 4, &window, 4);
    request[8] = 1;  // enable
    iovec parts[4] = {{}, {}, {request, sizeof request}, {nullptr, 0}};
    xcb_protocol_request_t header = {1, &shape, kShapeSelectInput, 1};
    xcb_send_request(c_, 0, parts + 2, &header);
    unanswered_ = true;
}

// Whether the window has a shape of that kind (ShapeQueryExtents), and its
// rectangles: those of an unshaped window are not its outside in every
// server, so they are read only for a window that has the shape.
Control::ShapeAsked Control::AskShape(std::uint32_t window, ShapeKind kind) {
    if (!shapeMajor_) return {};
    // XCB may move on the parts as it writes them: each request has its own.
    auto ask = [&](std::uint8_t opcode, std::size_t bytes) {
        std::uint8_t request[12] = {};
        std::memcpy(request + 4, &window, 4);
        request[8] = std::uint8_t(kind);  // ShapeGetRectangles only
        iovec parts[4] = {{}, {}, {request, bytes}, {nullptr, 0}};
        xcb_protocol_request_t header = {1, &shape, opcode, 0};
        return xcb_send_request(c_, XCB_REQUEST_CHECKED, parts + 2, &header);
    };
    unsigned extents = ask(kShapeQueryExtents, 8);
    return {extents, ask(kShapeGetRectangles, 12), kind};
}

namespace {

Freed<std::uint8_t> ReplyTo(xcb_connection_t *c, unsigned sequence) {
    xcb_generic_error_t *error = nullptr;
    Freed<std::uint8_t> reply{static_cast<std::uint8_t *>(xcb_wait_for_reply(c, sequence, &error))};
    std::free(error);
    return reply;
}

}  // namespace

// The shape's rectangles, relative to the window's inside; nullopt for an
// unshaped window, without SHAPE, or when the window is gone.
std::optional<std::vector<Box>> Control::ShapeRects(const ShapeAsked &asked) {
    if (!asked.extents) return std::nullopt;
    Freed<std::uint8_t> extents = ReplyTo(c_, asked.extents);
    Freed<std::uint8_t> reply = ReplyTo(c_, asked.rectangles);
    if (!extents || !reply || !extents.p[asked.kind == ShapeKind::Bounding ? 8 : 9]) return std::nullopt;
    std::uint32_t words, count;
    std::memcpy(&words, reply.p + 4, 4);
    std::memcpy(&count, reply.p + 8, 4);
    if (count > words / 2) return std::nullopt;  // 8 bytes a rectangle
    std::vector<Box> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t *r = reply.p + 32 + 8 * i;
        std::int16_t x, y;
        std::uint16_t width, height;
        std::memcpy(&x, r, 2);
        std::memcpy(&y, r + 2, 2);
        std::memcpy(&width, r + 4, 2);
        std::memcpy(&height, r + 6, 2);
        out.push_back({x, y, x + width, y + height});
    }
    return out;
}

}  // namespace emux
