/*
 * Asks Xvfb questions and gives it orders over an XCB connection of its own, apart from the
 * clients' connections. Queries wait for their replies and yield geometry, stacking and shapes.
 * Requests that bring no reply may set `unanswered_`, which `Settle` later turns into a single
 * round trip. Event selections add up in `masks_`, and `DrainEvents` hands the resulting events to
 * callbacks, following a window to its new ancestors when it is reparented. The constructor makes
 * the connection impervious to server grabs before anything else, because the queries after it
 * would otherwise block during a grab.
 */
#include "control.h"

#include "freed.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace emux {
namespace {

// On a window itself: StructureNotify reports its moves, mapping, reparenting and destruction,
// VisibilityNotify a change in how far it is covered.
constexpr std::uint32_t kFollowMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_VISIBILITY_CHANGE;

// XTEST, which lets a client go on being served while another holds a
// server grab (XCB keeps the extension's opcode here once it knows it).
xcb_extension_t xtest = {"XTEST", 0};
constexpr std::uint8_t kXTestGrabControl = 3;
xcb_extension_t shm = {"MIT-SHM", 0};
constexpr std::uint8_t kShmQueryVersion = 0, kShmDetach = 2, kShmAttachFd = 6;

// The driver runs inside a real server, where a client's grab never holds
// up its own queries; here it asks Xvfb on this connection, so it makes the
// connection impervious to grabs.  Without that, a query made while a
// window manager holds a grab would wait for an ungrab that sits, unrelayed,
// in the manager's stream behind it.
bool ImperviousToGrabs(xcb_connection_t *c) {
    const xcb_query_extension_reply_t *present = xcb_get_extension_data(c, &xtest);
    if (!present || !present->present) return false;
    std::uint8_t request[8] = {0, kXTestGrabControl, 0, 0, 1};  // impervious: true
    // XCB keeps the two entries before the vector it is given for its own use, hence `parts + 2`.
    // It also writes the opcodes and the length into the first four bytes, so the requests built
    // this way here leave the major opcode and the length at 0.
    iovec parts[4] = {{}, {}, {request, sizeof request}, {nullptr, 0}};
    xcb_protocol_request_t header = {1, &xtest, kXTestGrabControl, 1};
    xcb_send_request(c, 0, parts + 2, &header);
    // The request has no reply, so this tells only that the connection still works, not that Xvfb
    // has carried the request out.
    return !xcb_connection_has_error(c);
}

}  // namespace

// A constructor that throws never reaches its destructor, so each failure path disconnects by hand
// first.
Control::Control(const std::string &display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (!c_ || xcb_connection_has_error(c_)) {
        if (c_) xcb_disconnect(c_);
        c_ = nullptr;
        throw std::runtime_error("emulated X server: cannot open its control connection");
    }
    if (!ImperviousToGrabs(c_)) {
        xcb_disconnect(c_);
        c_ = nullptr;
        throw std::runtime_error("emulated X server: Xvfb offers no XTEST, which its control connection needs "
                                 "to be served during other clients' server grabs");
    }
    // Moves, restacking and mapping of top-level windows are reported on their root.
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c_)); it.rem; xcb_screen_next(&it))
        Select(it.data->root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
    shmMajor_ = QueryShm();
    QueryShape();
    Sync();
}

// Segments by descriptor came with MIT-SHM 1.2.
std::uint8_t Control::QueryShm() {
    // Returns the major opcode, or 0 when segments cannot be passed by descriptor, which makes
    // `AttachShm` give up at once. Version 1.1 gives 0; 1.2 and 2.0 give the opcode. The versions
    // lie at bytes 8 and 10 of the reply in this machine's byte order, so they are copied without
    // swapping.
    const xcb_query_extension_reply_t *present = xcb_get_extension_data(c_, &shm);
    if (!present || !present->present) return 0;
    std::uint8_t request[4] = {};
    iovec parts[4] = {{}, {}, {request, sizeof request}, {nullptr, 0}};
    xcb_protocol_request_t header = {1, &shm, kShmQueryVersion, 0};
    unsigned sequence = xcb_send_request(c_, XCB_REQUEST_CHECKED, parts + 2, &header);
    Freed<std::uint8_t> reply{static_cast<std::uint8_t *>(xcb_wait_for_reply(c_, sequence, nullptr))};
    if (!reply) return 0;
    std::uint16_t major, minor;
    std::memcpy(&major, reply.p + 8, 2);
    std::memcpy(&minor, reply.p + 10, 2);
    return major > 1 || (major == 1 && minor >= 2) ? present->major_opcode : 0;
}

// Returns the segment's id, or 0 on failure, on which the driver falls back to sending pixels with
// PutImage. The caller keeps `fd`, since a duplicate is what goes to XCB.
std::uint32_t Control::AttachShm(int fd, bool writable) {
    if (!shmMajor_) return 0;
    int sent = fcntl(fd, F_DUPFD_CLOEXEC, 0);  // XCB closes what it sends
    if (sent < 0) return 0;
    std::uint32_t segment = xcb_generate_id(c_);
    std::uint8_t request[12] = {};
    std::memcpy(request + 4, &segment, 4);
    request[8] = writable ? 0 : 1;  // read-only
    iovec parts[4] = {{}, {}, {request, sizeof request}, {nullptr, 0}};
    xcb_protocol_request_t header = {1, &shm, kShmAttachFd, 1};
    unsigned sequence = xcb_send_request_with_fds(c_, XCB_REQUEST_CHECKED, parts + 2, &header, 1, &sent);
    // Waiting for the check means that Xvfb knows the segment before its id is returned. That
    // matters because requests on other connections, not ordered with this one, will name it.
    Freed<xcb_generic_error_t> error{xcb_request_check(c_, xcb_void_cookie_t{sequence})};
    return error ? 0 : segment;
}

// Neither flushed nor checked here; the mark lets the next `Settle` push it out and wait until it
// is served.
void Control::DetachShm(std::uint32_t segment) {
    std::uint8_t request[8] = {};
    std::memcpy(request + 4, &segment, 4);
    iovec parts[4] = {{}, {}, {request, sizeof request}, {nullptr, 0}};
    xcb_protocol_request_t header = {1, &shm, kShmDetach, 1};
    xcb_send_request(c_, 0, parts + 2, &header);
    unanswered_ = true;
}

Control::~Control() {
    if (c_) xcb_disconnect(c_);
}

int Control::Fd() const { return xcb_get_file_descriptor(c_); }

// Both questions are sent before either reply is awaited, so they share a round trip. A pixmap
// answers the first and fails the second, which is how windows are told from pixmaps; without a
// geometry there is no such drawable and the result is empty.
std::optional<DrawableGeometry> Control::Query(std::uint32_t drawable) {
    auto geometryCookie = xcb_get_geometry(c_, drawable);
    auto attributesCookie = xcb_get_window_attributes(c_, drawable);
    xcb_generic_error_t *error = nullptr;
    Freed<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(c_, geometryCookie, &error)};
    std::free(error);
    error = nullptr;
    Freed<xcb_get_window_attributes_reply_t> a{xcb_get_window_attributes_reply(c_, attributesCookie, &error)};
    std::free(error);
    if (!g) return std::nullopt;
    DrawableGeometry info{bool(a), g->depth, 0, 0, g->width, g->height, false, g->root};
    if (a) {
        info.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
        // The geometry's x and y are relative to the parent and name the outer corner of the
        // border. Translating the window's own (0, 0) gives the place of its inside on the root
        // instead.
        Freed<xcb_translate_coordinates_reply_t> t{xcb_translate_coordinates_reply(
            c_, xcb_translate_coordinates(c_, drawable, g->root, 0, 0), nullptr)};
        if (t) info.x = t->dst_x, info.y = t->dst_y;
    }
    return info;
}

// Walks from the window up to its root, then asks the geometry and state of
// every window on the way and of every window stacked above one of them.
std::optional<WindowLayout> Control::Layout(std::uint32_t window) {
    struct Level {
        std::uint32_t window;
        std::vector<std::uint32_t> children;  // bottom to top
    };
    std::vector<Level> chain;  // the window first, its root last
    // The root's parent is 0, which ends the walk. A window W inside a frame F gives the chain W,
    // F, root. A window that vanishes on the way leaves no layout at all.
    for (std::uint32_t w = window; w;) {
        xcb_generic_error_t *error = nullptr;
        Freed<xcb_query_tree_reply_t> t{xcb_query_tree_reply(c_, xcb_query_tree(c_, w), &error)};
        std::free(error);
        if (!t) return std::nullopt;
        const xcb_window_t *kids = xcb_query_tree_children(t.p);
        chain.push_back({w, {kids, kids + xcb_query_tree_children_length(t.p)}});
        w = t->parent;
    }

    // First holds the questions, then the answers that `answer` fills in. An empty optional shape
    // means the window is unshaped and counts whole; a shape with no rectangles covers nothing.
    struct Window {
        std::uint32_t id;
        xcb_get_geometry_cookie_t geometryCookie;
        xcb_get_window_attributes_cookie_t attributesCookie;
        ShapeAsked boundingAsked{}, clipAsked{};
        int x = 0, y = 0, width = 0, height = 0, border = 0;
        bool shows = false;  // mapped and drawn
        bool known = false;
        std::optional<std::vector<Box>> bounding{}, clip{};  // relative to its inside
    };
    auto ask = [&](std::uint32_t id) {
        return Window{id, xcb_get_geometry(c_, id), xcb_get_window_attributes(c_, id)};
    };
    // Of the window and the windows that may cover it, the shapes as well.
    auto askShaped = [&](std::uint32_t id, bool own) {
        SelectShape(id);
        Window w = ask(id);
        w.boundingAsked = AskShape(id, ShapeKind::Bounding);
        if (own) w.clipAsked = AskShape(id, ShapeKind::Clip);
        return w;
    };
    // Geometry and attributes are only asked for in this part and read further down, so a long
    // list of siblings does not cost a round trip for each window.
    std::vector<Window> path;                  // geometry of chain[i]
    std::vector<std::vector<Window>> covering;  // windows above chain[i] among its siblings
    for (std::size_t i = 0; i < chain.size(); ++i) {
        path.push_back(i == 0 ? askShaped(chain[i].window, true) : ask(chain[i].window));
        covering.emplace_back();
        if (i + 1 == chain.size()) break;
        const auto &siblings = chain[i + 1].children;
        bool past = false;
        for (std::uint32_t s : siblings) {
            // Tested before `past` is updated, so the window does not cover itself: with siblings
            // A, W, B, C from bottom to top, only B and C are kept for W.
            if (past) covering[i].push_back(askShaped(s, false));
            past = past || s == chain[i].window;
        }
    }
    std::vector<Window> children;
    // Children draw over their parent wherever they stand in the stack, so all of them are asked.
    for (std::uint32_t c : chain[0].children) children.push_back(askShaped(c, false));

    auto answer = [&](Window &w) {
        xcb_generic_error_t *error = nullptr;
        Freed<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(c_, w.geometryCookie, &error)};
        std::free(error);
        error = nullptr;
        Freed<xcb_get_window_attributes_reply_t> a{xcb_get_window_attributes_reply(c_, w.attributesCookie, &error)};
        std::free(error);
        w.bounding = ShapeRects(w.boundingAsked);
        w.clip = ShapeRects(w.clipAsked);
        if (!g || !a) return;  // gone meanwhile
        w.known = true;
        w.x = g->x, w.y = g->y, w.width = g->width, w.height = g->height, w.border = g->border_width;
        // A mapped window under an unmapped ancestor still counts as shown here. Input-only
        // windows draw nothing and so hide nothing.
        w.shows = a->map_state != XCB_MAP_STATE_UNMAPPED && a->_class != XCB_WINDOW_CLASS_INPUT_ONLY;
    };
    for (auto &w : path) answer(w);
    for (auto &level : covering)
        for (auto &w : level) answer(w);
    for (auto &w : children) answer(w);
    // Without a window of the chain no position can be worked out. A sibling or child that has
    // gone is merely skipped below.
    for (const auto &w : path)
        if (!w.known) return std::nullopt;

    // Screen positions of the insides along the chain, from the root down.
    std::vector<int> originX(chain.size()), originY(chain.size());
    // The root stays at (0, 0). A frame at (100, 50) with border 2 has its inside at (102, 52),
    // and a borderless window at (5, 20) in it lands at (107, 72).
    for (std::size_t i = chain.size() - 1; i-- > 0;) {
        originX[i] = originX[i + 1] + path[i].x + path[i].border;
        originY[i] = originY[i + 1] + path[i].y + path[i].border;
    }
    // What a window draws over, its parent's inside at (ox, oy): its
    // outside, as far as its bounding shape reaches.
    auto covers = [](const Window &w, int ox, int oy, std::vector<Box> &out) {
        // The position is that of the border's outer corner, and the size leaves the border out: x
        // 10, width 100 and border 3 span 10 to 116. Shape rectangles count from the inside, here
        // 13, so one that takes in the left border starts at -3.
        Box outside{ox + w.x, oy + w.y, ox + w.x + w.width + 2 * w.border, oy + w.y + w.height + 2 * w.border};
        if (!w.bounding) {
            out.push_back(outside);
            return;
        }
        for (const Box &r : *w.bounding)
            if (Box b = Intersect(outside, Offset(r, ox + w.x + w.border, oy + w.y + w.border)); !b.Empty())
                out.push_back(b);
    };
    WindowLayout layout;
    layout.bounds = {originX[0], originY[0], originX[0] + path[0].width, originY[0] + path[0].height};
    for (std::size_t i = 1; i < chain.size(); ++i)
        layout.bounds = Intersect(layout.bounds, Box{originX[i], originY[i], originX[i] + path[i].width,
                                                     originY[i] + path[i].height});
    // Siblings of `chain[i]` are placed relative to the inside of their common parent, `chain[i +
    // 1]`. The root has no siblings, so the loop stops before it.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i)
        for (const auto &w : covering[i])
            if (w.known && w.shows) covers(w, originX[i + 1], originY[i + 1], layout.above);
    for (const auto &w : children)
        if (w.known && w.shows) covers(w, originX[0], originY[0], layout.above);
    const Box inside{originX[0], originY[0], originX[0] + path[0].width, originY[0] + path[0].height};
    // What shows must lie in both shapes, so what each leaves out is hidden. With an inside of 0
    // to 100, a bounding shape of 0 to 60 and a clip of 40 to 100, the boxes 60 to 100 and 0 to 40
    // are added and 40 to 60 remains. The boxes may overlap.
    for (const auto &shape : {path[0].bounding, path[0].clip}) {
        if (!shape) continue;
        std::vector<Box> in;
        for (const Box &r : *shape) in.push_back(Offset(r, originX[0], originY[0]));
        for (const Box &b : Subtract(inside, in)) layout.outsideShape.push_back(b);
    }
    return layout;
}

// The index follows the setup's order of screens, and the driver uses it to index its own
// configuration; -1 stands for an unknown root.
int Control::ScreenOfRoot(std::uint32_t root) const {
    int i = 0;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c_)); it.rem; xcb_screen_next(&it), ++i)
        if (it.data->root == root) return i;
    return -1;
}

std::optional<PixmapFormat> Control::Format(int depth) const {
    for (auto it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c_)); it.rem; xcb_format_next(&it))
        if (it.data->depth == depth) return PixmapFormat{it.data->bits_per_pixel, it.data->scanline_pad};
    return std::nullopt;
}

std::uint8_t Control::MajorOpcode(const char *name) {
    Freed<xcb_query_extension_reply_t> q{
        xcb_query_extension_reply(c_, xcb_query_extension(c_, std::uint16_t(std::strlen(name)), name), nullptr)};
    return q && q->present ? q->major_opcode : 0;
}

std::uint32_t Control::GcFor(std::uint32_t root, int depth) {
    auto key = std::make_pair(root, depth);
    if (auto found = gcs_.find(key); found != gcs_.end()) return found->second;
    // A GC serves drawables of the root and depth of the one it was made on.
    std::uint32_t pixmap = xcb_generate_id(c_), gc = xcb_generate_id(c_);
    // The pixmap serves only to give the GC its root and depth; the GC outlives it. Both checks
    // below wait for Xvfb, so the GC exists before a request on another connection names it.
    auto made = xcb_create_pixmap_checked(c_, std::uint8_t(depth), pixmap, root, 1, 1);
    std::uint32_t noExposures = 0;
    auto gcMade = xcb_create_gc_checked(c_, gc, pixmap, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    xcb_free_pixmap(c_, pixmap);
    xcb_generic_error_t *pixmapError = xcb_request_check(c_, made);
    xcb_generic_error_t *gcError = xcb_request_check(c_, gcMade);
    if (pixmapError || gcError) gc = 0;
    std::free(pixmapError);
    std::free(gcError);
    // A failure is kept as 0 too, so it is not tried again, and `Draw` makes no image without a
    // GC.
    gcs_[key] = gc;
    return gc;
}

// Setting an event mask replaces this client's earlier one on that window, so the union of
// everything asked so far is sent. Without it, `WatchExposures` after `Follow` would end the
// following. Nothing is flushed here; callers do that or wait for a reply.
void Control::Select(std::uint32_t window, std::uint32_t mask) {
    std::uint32_t &selected = masks_[window];
    if ((selected | mask) == selected && selected) return;
    selected |= mask;
    xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &selected);
    unanswered_ = true;
}

void Control::Follow(std::uint32_t window) {
    Select(window, kFollowMask | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
    // A change of a sibling is reported on the parent, so every ancestor up to the root is
    // selected as well. The walk also ends quietly if a window has gone.
    for (std::uint32_t w = window;;) {
        Freed<xcb_query_tree_reply_t> t{xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr)};
        if (!t || !t->parent) break;
        w = t->parent;
        Select(w, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
    }
    xcb_flush(c_);
}

void Control::WatchDestroy(std::uint32_t window) {
    Select(window, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    xcb_flush(c_);
}

void Control::WatchExposures(std::uint32_t window) {
    Select(window, XCB_EVENT_MASK_EXPOSURE);
    xcb_flush(c_);
}

void Control::Send(std::vector<std::uint8_t> request) {
    iovec parts[4] = {{}, {}, {request.data(), request.size()}, {nullptr, 0}};
    xcb_protocol_request_t header = {1, nullptr, 0, 1};
    // Raw means XCB leaves the bytes alone, so opcode, length and byte order must already be right
    // for this connection. XCB has copied or written them when the call returns, so the vector may
    // go.
    xcb_send_request(c_, XCB_REQUEST_RAW, parts + 2, &header);
    xcb_flush(c_);
    unanswered_ = true;
}

// BIG-REQUESTS enabled, when Xvfb offers it.
std::size_t Control::MaxRequestBytes() { return std::size_t(xcb_get_maximum_request_length(c_)) * 4; }

void Control::Sync() {
    // Xvfb serves a connection's requests in order, so this reply shows that all earlier ones were
    // carried out. Events they caused on this connection came before it and wait in XCB's queue
    // for `DrainEvents`.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    unanswered_ = false;
}

void Control::Settle() {
    if (unanswered_) Sync();
}

// Never waits for new events. `changed` gets the window, the window the event was reported on and
// whether it was destroyed. The second is the window itself or its parent, so a single change can
// arrive twice when both are selected.
void Control::DrainEvents(const std::function<void(std::uint32_t, std::uint32_t, bool)> &changed) {
    while (xcb_generic_event_t *e = xcb_poll_for_event(c_)) {
        std::uint32_t window = 0, to = 0;
        auto pick = [&](auto *event) { window = event->window, to = event->event; };
        switch (e->response_type & 0x7f) {
        case XCB_CONFIGURE_NOTIFY: pick(reinterpret_cast<xcb_configure_notify_event_t *>(e)); break;
        case XCB_MAP_NOTIFY: pick(reinterpret_cast<xcb_map_notify_event_t *>(e)); break;
        case XCB_UNMAP_NOTIFY: pick(reinterpret_cast<xcb_unmap_notify_event_t *>(e)); break;
        case XCB_REPARENT_NOTIFY: pick(reinterpret_cast<xcb_reparent_notify_event_t *>(e)); break;
        case XCB_GRAVITY_NOTIFY: pick(reinterpret_cast<xcb_gravity_notify_event_t *>(e)); break;
        case XCB_CIRCULATE_NOTIFY: pick(reinterpret_cast<xcb_circulate_notify_event_t *>(e)); break;
        case XCB_DESTROY_NOTIFY: pick(reinterpret_cast<xcb_destroy_notify_event_t *>(e)); break;
        case XCB_VISIBILITY_NOTIFY:
            // This event has no separate field for where it was reported.
            window = to = reinterpret_cast<xcb_visibility_notify_event_t *>(e)->window;
            break;
        case XCB_EXPOSE:
            // Goes to `exposed_` alone: `window` stays 0, so `changed` is not called. The area is
            // relative to the window.
            if (auto *x = reinterpret_cast<xcb_expose_event_t *>(e); exposed_)
                exposed_(x->window, Box{x->x, x->y, x->x + x->width, x->y + x->height});
            break;
        default: break;
        }
        std::uint8_t type = e->response_type & 0x7f;
        // Errors of unchecked requests arrive here with type 0, so without the test of
        // `shapeNotify_` they would pass for shape events when it is 0. The window is copied out
        // before the event is freed.
        if (shapeNotify_ && type == shapeNotify_) std::memcpy(&window, reinterpret_cast<std::uint8_t *>(e) + 4, 4);
        std::free(e);
        if (!window) continue;
        if (shapeNotify_ && type == shapeNotify_) {
            // A shape changes both what shows of the window and what it hides of others. The event
            // does not name the parent, so the second call passes 0 for it.
            changed(window, window, false);
            changed(window, 0, false);
            continue;
        }
        // Window ids can be used again. A mask left behind would make `Select` believe that a new
        // window with this id is already followed.
        if (type == XCB_DESTROY_NOTIFY && window == to) masks_.erase(window);
        // A followed window moved under another parent: follow its new ancestors.
        if (type == XCB_REPARENT_NOTIFY && window == to) Follow(window);
        changed(window, to, type == XCB_DESTROY_NOTIFY);
    }
}

Control::UsedCodes Control::Used() {
    UsedCodes used;
    Freed<xcb_list_extensions_reply_t> list{xcb_list_extensions_reply(c_, xcb_list_extensions(c_), nullptr)};
    if (!list) return used;
    std::vector<xcb_query_extension_cookie_t> cookies;
    for (auto it = xcb_list_extensions_names_iterator(list.p); it.rem; xcb_str_next(&it))
        cookies.push_back(xcb_query_extension(c_, xcb_str_name_length(it.data), xcb_str_name(it.data)));
    // All the queries are already sent, so their replies come together. An event or error base of
    // 0 means the extension has none. Only the bases are recorded, not how many codes follow them.
    for (auto cookie : cookies) {
        Freed<xcb_query_extension_reply_t> q{xcb_query_extension_reply(c_, cookie, nullptr)};
        if (!q || !q->present) continue;
        used.majors.insert(q->major_opcode);
        if (q->first_event) used.events.insert(q->first_event);
        if (q->first_error) used.errors.insert(q->first_error);
    }
    return used;
}

}  // namespace emux
