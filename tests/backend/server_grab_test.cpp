// A client that grabs the server again and again, as a window manager does
// while it frames and moves windows, beside a client that registers, binds
// and presents on every route, and a client whose large PutImages Xvfb does
// not read while the grab lasts: the emulated server never waits on the
// grab, nor on a write Xvfb does not take, so nothing hangs and every frame
// reaches the screen.  ORB_TEST_LOAD=N runs N busy threads beside them.
#include "present_fixture.h"

#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "busy_load.h"

namespace {

// An XCB client on a thread of its own, beside the test's Xlib connection,
// repeating `Step` until stopped.
class LoopingClient {
public:
    explicit LoopingClient(const std::string &display) : c_(xcb_connect(display.c_str(), nullptr)) {}
    virtual ~LoopingClient() { xcb_disconnect(c_); }
    bool Connected() const { return thread_.joinable(); }
    int Steps() const { return steps_; }

protected:
    void Start() {
        if (!xcb_connection_has_error(c_)) thread_ = std::thread([this] { Loop(); });
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    virtual void Step(std::uint32_t step) = 0;
    void Sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    xcb_connection_t *c_;
    const xcb_screen_t *Screen() const { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data; }

private:
    void Loop() {
        for (std::uint32_t step = 0; !stop_ && !xcb_connection_has_error(c_); ++step) {
            Step(step);
            ++steps_;
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<int> steps_{0};
    std::thread thread_;
};

// Grabs the server, moves its own window (so that the emulated server looks
// at every drawable's clip list again) and waits for a reply, then lets go
// and grabs again as soon as Xvfb has let go.
class GrabbingClient : public LoopingClient {
public:
    explicit GrabbingClient(const std::string &display) : LoopingClient(display) {
        if (xcb_connection_has_error(c_)) return;
        window_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, Screen()->root, 250, 180, 40, 30, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(c_, window_);
        Sync();
        Start();
    }
    ~GrabbingClient() override { Stop(); }

private:
    void Step(std::uint32_t step) override {
        xcb_grab_server(c_);
        const std::uint32_t place[] = {250 + step % 8, 180};
        xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
        std::free(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window_), nullptr));
        xcb_ungrab_server(c_);
        Sync();  // its next grab waits for Xvfb to have let this one go
    }
    xcb_window_t window_ = 0;
};

// Puts a 1 MiB image into a pixmap of its own, as a software renderer
// presents its frames, with a round trip now and then.
class PaintingClient : public LoopingClient {
public:
    explicit PaintingClient(const std::string &display) : LoopingClient(display), pixels_(kSide * kSide, 0) {
        if (xcb_connection_has_error(c_)) return;
        xcb_get_maximum_request_length(c_);  // BIG-REQUESTS, for images beyond 256 KiB
        pixmap_ = xcb_generate_id(c_), gc_ = xcb_generate_id(c_);
        xcb_create_pixmap(c_, Screen()->root_depth, pixmap_, Screen()->root, kSide, kSide);
        xcb_create_gc(c_, gc_, pixmap_, 0, nullptr);
        Sync();
        Start();
    }
    ~PaintingClient() override { Stop(); }

private:
    static constexpr std::uint16_t kSide = 512;
    void Step(std::uint32_t step) override {
        pixels_[step % pixels_.size()] = step;
        xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc_, kSide, kSide, 0, 0, 0, Screen()->root_depth,
                      std::uint32_t(pixels_.size() * 4), reinterpret_cast<const std::uint8_t *>(pixels_.data()));
        if (step % 4 == 3) Sync();
    }
    std::vector<std::uint32_t> pixels_;
    xcb_pixmap_t pixmap_ = 0;
    xcb_gcontext_t gc_ = 0;
};

template <class Derived>
class GrabTest : public PresentTest<Derived> {
public:
    static emux::Config Platform() {
        emux::Config config = PresentTest<Derived>::Screens({{320, 240, 24}});
        config.mitShm = Derived::kShm;
        return config;
    }

protected:
    using PresentTest<Derived>::server;
    using PresentTest<Derived>::display;
    using PresentTest<Derived>::dpy;

    // Each route asks Xvfb something else: the legacy one the clip lists,
    // the direct one also the window's place for the flush's drawing, the
    // covered one also has the damage report's drawing, the generic one has
    // its back buffers drawn at each copy.
    void PresentOnEveryRoute() {
        auto load = LoadAsAsked();
        struct Case {
            const char *route;
            bool composited, covered, generic;
        };
        for (const Case &c : {Case{"legacy", false, false, false}, Case{"direct", true, false, false},
                              Case{"fallback", true, true, false}, Case{"generic", false, false, true}}) {
            SCOPED_TRACE(c.route);
            server->SetComposited(c.composited);
            GrabbingClient grabber(server->DisplayName());
            PaintingClient painter(server->DisplayName());
            ASSERT_TRUE(grabber.Connected() && painter.Connected());
            __DRIdrawablePriv *d = this->Bound(20, 30, 100, 60);
            ASSERT_TRUE(d);
            EXPECT_EQ(d->backNode != 0, c.composited);
            Window cover = 0;
            if (c.covered) {  // over the window's lower right corner
                Display *o = this->Observer();
                cover = XCreateSimpleWindow(o, DefaultRootWindow(o), 100, 70, 40, 40, 0, 0, 0x00ff00);
                XMapWindow(o, cover);
                XSync(o, False);
            }
            auto f = this->MakeFrame(100, 60);
            for (std::uint32_t frame = 0; frame < 40; ++frame) {
                const std::uint32_t colour = 0xff000000u | (0x040b13 * (frame + 1) & 0xffffff);
                orbemu::FillSurface(f.render, colour);
                if (c.generic) {
                    ASSERT_EQ(this->GenericSwap(d, f), kwvSTATUS_OK);
                    ASSERT_EQ(kwoOS_DrawSurface(display, d->drawable), kwvSTATUS_OK);
                } else {
                    ASSERT_EQ(this->Swap(d, f), kwvSTATUS_OK);
                }
                XSync(dpy, False);
                for (auto [x, y] : {std::pair{0, 0}, {99, 0}, {0, 59}, {50, 30}})
                    ASSERT_EQ(this->ScreenPixel(20 + x, 30 + y) & 0xffffff, colour & 0xffffff) << "frame " << frame;
            }
            EXPECT_GT(grabber.Steps(), 0);
            EXPECT_GT(painter.Steps(), 0);
            if (c.covered) {
                EXPECT_GT(d->numClipRects, 1);
            }
            if (cover) XDestroyWindow(this->Observer(), cover);
            const Window w = d->drawable;
            kwoOS_DestroyDrawable(display, w);
            kwoOS_DestroyContext(display, this->Key(1));
            kwoOS_DestroyWindow(dpy, w);
        }
        EXPECT_EQ(XErrorLog::count, 0);
    }
};

class ServerGrabTest : public GrabTest<ServerGrabTest> {
public:
    static constexpr bool kShm = true;
};

// Xvfb draws video memory from segments it attached.
TEST_F(ServerGrabTest, AClientPresentsOnEveryRouteWhileAnotherGrabsTheServerOverAndOver) { PresentOnEveryRoute(); }

class ServerGrabWithoutShmTest : public GrabTest<ServerGrabWithoutShmTest> {
public:
    static constexpr bool kShm = false;
};

// Every frame of the composited and generic routes is a large PutImage.
TEST_F(ServerGrabWithoutShmTest, AClientPresentsOnEveryRouteWhileAnotherGrabsTheServerOverAndOver) {
    PresentOnEveryRoute();
}

}  // namespace
