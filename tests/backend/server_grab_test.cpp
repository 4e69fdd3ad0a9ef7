// A client that grabs the server again and again, as a window manager does
// while it frames and moves windows, beside a client that registers, binds
// and presents: whatever the emulated server asks Xvfb for that client, it
// never waits on the grab, so nothing hangs and every frame reaches the
// screen.
#include "present_fixture.h"

#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

// Grabs the server, moves its own window (so that the emulated server looks
// at every drawable's clip list again) and waits for a reply, then lets go
// and grabs again as soon as Xvfb has let go; until stopped.  XCB, so that it may run on a thread of its
// own beside the test's Xlib connection.
class GrabbingClient {
public:
    explicit GrabbingClient(const std::string &display) : c_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(c_)) return;
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 250, 180, 40, 30, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(c_, window_);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        thread_ = std::thread([this] { Loop(); });
    }
    ~GrabbingClient() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        xcb_disconnect(c_);
    }
    bool Connected() const { return thread_.joinable(); }
    int Grabs() const { return grabs_; }

private:
    void Loop() {
        for (std::uint32_t step = 0; !stop_ && !xcb_connection_has_error(c_); ++step) {
            xcb_grab_server(c_);
            const std::uint32_t place[] = {250 + step % 8, 180};
            xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
            std::free(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window_), nullptr));
            xcb_ungrab_server(c_);
            // Its next grab waits for Xvfb to have let this one go.
            std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
            ++grabs_;
        }
    }

    xcb_connection_t *c_;
    xcb_window_t window_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> grabs_{0};
    std::thread thread_;
};

class ServerGrabTest : public PresentTest<ServerGrabTest> {
public:
    static emux::Config Platform() { return Screens({{320, 240, 24}}); }
};

// Each route asks Xvfb something else: the legacy one the clip lists, the
// direct one also the window's place for the flush's image, the covered one
// also has the damage report's image drawn on the control connection.
TEST_F(ServerGrabTest, AClientPresentsWhileAnotherGrabsTheServerOverAndOver) {
    struct Case {
        const char *route;
        bool composited, covered;
    };
    for (const Case &c : {Case{"legacy", false, false}, Case{"direct", true, false}, Case{"fallback", true, true}}) {
        SCOPED_TRACE(c.route);
        server->SetComposited(c.composited);
        GrabbingClient grabber(server->DisplayName());
        ASSERT_TRUE(grabber.Connected());
        __DRIdrawablePriv *d = Bound(20, 30, 100, 60);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->backNode != 0, c.composited);
        Window cover = 0;
        if (c.covered) {  // over the window's lower right corner
            cover = XCreateSimpleWindow(Observer(), DefaultRootWindow(Observer()), 100, 70, 40, 40, 0, 0, 0x00ff00);
            XMapWindow(Observer(), cover);
            XSync(Observer(), False);
        }
        Frame f = MakeFrame(100, 60);
        for (std::uint32_t frame = 0; frame < 40; ++frame) {
            const std::uint32_t colour = 0xff000000u | (0x040b13 * (frame + 1) & 0xffffff);
            orbemu::FillSurface(f.render, colour);
            ASSERT_EQ(Swap(d, f), kwvSTATUS_OK);
            XSync(dpy, False);
            for (auto [x, y] : {std::pair{0, 0}, {99, 0}, {0, 59}, {50, 30}})
                ASSERT_EQ(ScreenPixel(20 + x, 30 + y) & 0xffffff, colour & 0xffffff) << "frame " << frame;
        }
        EXPECT_GT(grabber.Grabs(), 0);
        if (c.covered) {
            EXPECT_GT(d->numClipRects, 1);
        }
        if (cover) XDestroyWindow(Observer(), cover);
        const Window w = d->drawable;
        kwoOS_DestroyDrawable(display, w);
        kwoOS_DestroyContext(display, Key(1));
        kwoOS_DestroyWindow(dpy, w);
    }
    EXPECT_EQ(XErrorLog::count, 0);
}

}  // namespace
