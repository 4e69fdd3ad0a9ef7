#include "control.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

namespace emux {
namespace {

template <class T>
struct Freed {
    T *p;
    ~Freed() { std::free(p); }
    T *operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

}  // namespace

Control::Control(const std::string &display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (!c_ || xcb_connection_has_error(c_)) {
        if (c_) xcb_disconnect(c_);
        c_ = nullptr;
        throw std::runtime_error("emulated X server: cannot open its control connection");
    }
}

Control::~Control() {
    if (c_) xcb_disconnect(c_);
}

int Control::Fd() const { return xcb_get_file_descriptor(c_); }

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
        Freed<xcb_translate_coordinates_reply_t> t{xcb_translate_coordinates_reply(
            c_, xcb_translate_coordinates(c_, drawable, g->root, 0, 0), nullptr)};
        if (t) info.x = t->dst_x, info.y = t->dst_y;
    }
    return info;
}

int Control::ScreenOfRoot(std::uint32_t root) const {
    int i = 0;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c_)); it.rem; xcb_screen_next(&it), ++i)
        if (it.data->root == root) return i;
    return -1;
}

void Control::Follow(std::uint32_t window) {
    std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_VISIBILITY_CHANGE;
    xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c_);
}

void Control::Sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

void Control::DrainEvents(const std::function<void(std::uint32_t)> &changed) {
    while (xcb_generic_event_t *e = xcb_poll_for_event(c_)) {
        std::uint32_t window = 0;
        switch (e->response_type & 0x7f) {
        case XCB_CONFIGURE_NOTIFY: window = reinterpret_cast<xcb_configure_notify_event_t *>(e)->window; break;
        case XCB_MAP_NOTIFY: window = reinterpret_cast<xcb_map_notify_event_t *>(e)->window; break;
        case XCB_UNMAP_NOTIFY: window = reinterpret_cast<xcb_unmap_notify_event_t *>(e)->window; break;
        case XCB_REPARENT_NOTIFY: window = reinterpret_cast<xcb_reparent_notify_event_t *>(e)->window; break;
        case XCB_GRAVITY_NOTIFY: window = reinterpret_cast<xcb_gravity_notify_event_t *>(e)->window; break;
        case XCB_DESTROY_NOTIFY: window = reinterpret_cast<xcb_destroy_notify_event_t *>(e)->window; break;
        case XCB_VISIBILITY_NOTIFY: window = reinterpret_cast<xcb_visibility_notify_event_t *>(e)->window; break;
        default: break;
        }
        std::free(e);
        if (window) changed(window);
    }
}

Control::UsedCodes Control::Used() {
    UsedCodes used;
    Freed<xcb_list_extensions_reply_t> list{xcb_list_extensions_reply(c_, xcb_list_extensions(c_), nullptr)};
    if (!list) return used;
    std::vector<xcb_query_extension_cookie_t> cookies;
    for (auto it = xcb_list_extensions_names_iterator(list.p); it.rem; xcb_str_next(&it))
        cookies.push_back(xcb_query_extension(c_, xcb_str_name_length(it.data), xcb_str_name(it.data)));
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
