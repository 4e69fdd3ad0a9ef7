#include "neighbours.h"

#include "freed.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>

namespace emux {
namespace {

// Long enough for a manager started beside a test run under an emulator.
constexpr auto kComingUp = std::chrono::seconds(20);

struct Disconnect {
    void operator()(xcb_connection_t *c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

xcb_atom_t Atom(xcb_connection_t *c, const std::string &name) {
    Freed<xcb_intern_atom_reply_t> atom{
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.c_str()), nullptr)};
    return atom ? atom->atom : XCB_NONE;
}

bool Owned(xcb_connection_t *c, xcb_atom_t selection) {
    Freed<xcb_get_selection_owner_reply_t> owner{
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr)};
    return owner && owner->owner != XCB_NONE;
}

// Someone (the window manager) redirects the root window's children.
bool Redirected(xcb_connection_t *c, xcb_window_t root) {
    Freed<xcb_get_window_attributes_reply_t> a{
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, root), nullptr)};
    return a && (a->all_event_masks & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT);
}

bool HasProperty(xcb_connection_t *c, xcb_window_t window, xcb_atom_t property) {
    Freed<xcb_get_property_reply_t> p{
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_ANY, 0, 0), nullptr)};
    return p && p->type != XCB_NONE;
}

// A window manager owns its screen's selection (ICCCM) and redirects the
// root's children before it has looked at the windows already there, and
// it may drop what it is sent meanwhile.  It answers a request for a
// window's frame extents (EWMH) from its event loop: the request is sent
// again until the answer shows.
class WindowManagerReady {
public:
    WindowManagerReady(xcb_connection_t *c, const xcb_screen_t &screen, int number)
        : c_(c), selection_(Atom(c, "WM_S" + std::to_string(number))), extents_(Atom(c, "_NET_FRAME_EXTENTS")),
          request_(Atom(c, "_NET_REQUEST_FRAME_EXTENTS")), root_(screen.root), probe_(xcb_generate_id(c)) {
        xcb_create_window(c, XCB_COPY_FROM_PARENT, probe_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
    }
    ~WindowManagerReady() {
        xcb_destroy_window(c_, probe_);
        xcb_flush(c_);
    }
    bool operator()() {
        if (HasProperty(c_, probe_, extents_)) return true;
        if (polls_++ % 5 == 0 && Owned(c_, selection_) && Redirected(c_, root_)) {
            xcb_client_message_event_t e{};
            e.response_type = XCB_CLIENT_MESSAGE;
            e.format = 32;
            e.window = probe_;
            e.type = request_;
            xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char *>(&e));
        }
        return false;
    }

private:
    xcb_connection_t *c_;
    xcb_atom_t selection_, extents_, request_;
    xcb_window_t root_, probe_;
    unsigned polls_ = 0;
};

ProgramLaunch LaunchOf(Neighbour n, const std::string &display) {
    ProgramLaunch l;
    l.environment = {"DISPLAY=" + display};
    l.showErrors = std::getenv("ORB_NEIGHBOURS_VERBOSE") != nullptr;
    if (n == Neighbour::WindowManager) {
        // The system's configuration and themes, never the user's, and no
        // log file: its folders are ones nothing can be made in.
        l.args = {"openbox", "--sm-disable"};
        l.environment.insert(l.environment.end(),
                             {"XDG_CONFIG_HOME=/dev/null", "XDG_CACHE_HOME=/dev/null", "XDG_DATA_HOME=/dev/null"});
    } else {
        l.args = {"xcompmgr"};
    }
    return l;
}

}  // namespace

const char *NeighbourName(Neighbour n) { return n == Neighbour::WindowManager ? "openbox" : "xcompmgr"; }

ReapedProgram StartNeighbour(Neighbour n, const std::string &display) {
    const std::string name = NeighbourName(n);
    int number = 0;
    Connection c(xcb_connect(display.c_str(), &number));
    if (xcb_connection_has_error(c.get())) throw std::runtime_error(name + ": cannot connect to " + display);
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) throw std::runtime_error(name + ": no screen " + std::to_string(number) + " on " + display);

    // A compositing manager owns its selection (EWMH) once it composites.
    std::function<bool()> ready;
    std::unique_ptr<WindowManagerReady> manager;
    if (n == Neighbour::WindowManager) {
        manager = std::make_unique<WindowManagerReady>(c.get(), *screens.data, number);
        ready = [&] { return (*manager)(); };
    } else {
        const xcb_atom_t selection = Atom(c.get(), "_NET_WM_CM_S" + std::to_string(number));
        ready = [&, selection] { return Owned(c.get(), selection); };
    }

    ReapedProgram program(LaunchOf(n, display));
    const auto deadline = std::chrono::steady_clock::now() + kComingUp;
    while (!ready()) {
        if (xcb_connection_has_error(c.get())) throw std::runtime_error(name + ": the connection to " + display + " broke");
        if (!program.Running()) throw std::runtime_error(name + " ended before it managed the screen");
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(name + " did not manage the screen within " + std::to_string(kComingUp.count()) +
                                     " s");
        usleep(10000);
    }
    return program;
}

}  // namespace emux
