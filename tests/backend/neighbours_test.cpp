// The backend among real neighbours on the emulated X server: openbox
// framing, moving, stacking and making full screen the windows it presents
// in, and xcompmgr painting composited windows onto the screen.  Every case
// reads the screen: a frame shows inside the manager's frame, never over
// its decorations or a window stacked above.  ORB_TEST_LOAD=N runs N busy
// threads beside them.
#include "present_fixture.h"

#include <X11/extensions/Xcomposite.h>

#include "busy_load.h"
#include "managed_windows.h"
#include "neighbours.h"

namespace {

using emux::Neighbour;

constexpr int kScreenWidth = 640, kScreenHeight = 480;

using Box = emux::ScreenArea;
using emux::Eventually;

// The pointer rests in this corner (RestPointerAt), which no window here
// uses but a full-screen one; the arrow openbox gives it shows as a pixel
// or two there, and the screen is not read there.
const Box kPointerCorner{kScreenWidth - 24, kScreenHeight - 24, 24, 24};

// A frame of one colour, as different from the managers' own colours as
// can be, and from the frame before.
std::uint32_t FrameColour(int frame) { return 0xff000000u | (0xe01080u + 0x0c3a05u * std::uint32_t(frame)) % 0x1000000u; }

template <class Derived>
class NeighboursTest : public PresentTest<Derived> {
public:
    static emux::Config Platform() { return EmulatedPlatformTest<Derived>::Screens({{kScreenWidth, kScreenHeight, 24}}); }

protected:
    using PresentTest<Derived>::dpy;
    using PresentTest<Derived>::server;
    using Frame = typename PresentTest<Derived>::Frame;

    void SetUp() override {
        PresentTest<Derived>::SetUp();
        if (::testing::Test::HasFatalFailure()) return;
        RestPointerAt(dpy, kScreenWidth - 1, kScreenHeight - 1);
    }
    void TearDown() override {
        PresentTest<Derived>::TearDown();
        neighbours.clear();  // after the test's own connections have gone
        load_.reset();
    }
    std::unique_ptr<BusyLoad> load_ = LoadAsAsked();

    void Start(Neighbour n) {
        try {
            neighbours.push_back(emux::StartNeighbour(n, server->DisplayName()));
        } catch (const std::exception &e) {
            FAIL() << e.what();
        }
    }

    Box OnScreen(Window w) { return emux::InsideOf(dpy, w); }
    Window TopLevel(Window w) { return emux::TopLevelOf(dpy, w); }
    Box Outside(Window top) { return emux::OutsideOf(dpy, top); }
    bool Managed(Window w) { return emux::Framed(dpy, w); }
    // Whether `top` is stacked above `other` (both top-level).
    bool StackedAbove(Window top, Window other) {
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return false;
        int at = -1, otherAt = -1;
        for (unsigned i = 0; i < n; ++i) {
            if (children[i] == top) at = int(i);
            if (children[i] == other) otherAt = int(i);
        }
        if (children) XFree(children);
        return at > otherAt && otherAt >= 0;
    }

    // A window of the backend, shown, once the manager framed it.
    Window ShownWindow(int width, int height) {
        HALNativeWindowType w = 0;
        EXPECT_EQ(kwoOS_CreateWindow(dpy, -1, -1, width, height, &w), kwvSTATUS_OK);
        kwoOS_SetWindowTitle(dpy, w, "frames");
        kwoOS_ShowWindow(dpy, w);
        EXPECT_TRUE(Eventually([&] { return Managed(Window(w)); })) << "openbox frames the window";
        return Window(w);
    }
    // The window's drawable, bound to a context.
    __DRIdrawablePriv *Bound(Window w) {
        this->Context(1);
        __DRIdrawablePriv *d = this->Drawable(w);
        EXPECT_EQ(kwoOS_MakeCurrent(this->display, w, w, this->Key(1), nullptr), kwvSTATUS_OK);
        return d;
    }
    __DRIdrawablePriv *ManagedWindow(int width, int height) { return Bound(ShownWindow(width, height)); }
    void Destroy(Window w) {
        kwoOS_DestroyDrawable(this->display, w);
        kwoOS_DestroyContext(this->display, this->Key(1));
        kwoOS_DestroyWindow(dpy, w);
    }

    // Presents one frame of `colour` and returns the size the swap hands
    // back.
    std::pair<kwtUINT, kwtUINT> Present(__DRIdrawablePriv *d, kwtUINT width, kwtUINT height, std::uint32_t colour) {
        Frame f = this->MakeFrame(width, height);
        orbemu::FillSurface(f.render, colour);
        kwtUINT w = 0, h = 0;
        EXPECT_EQ(this->Swap(d, f, &w, &h), kwvSTATUS_OK);
        XSync(dpy, False);
        return {w, h};
    }

    // Pixels of `area` (less the pointer's corner) that show `colour`, and
    // those that do not, counted apart inside and outside `inside`.
    struct Count {
        int shownInside = 0, missingInside = 0, shownOutside = 0;
    };
    Count Read(const Box &area, const Box &inside, std::uint32_t colour, const std::vector<Box> &except = {}) {
        Count c;
        XImage *image = XGetImage(dpy, DefaultRootWindow(dpy), area.x, area.y, unsigned(area.width),
                                  unsigned(area.height), AllPlanes, ZPixmap);
        if (!image) {
            c.missingInside = area.width * area.height;
            return c;
        }
        for (int y = area.y; y < area.y + area.height; ++y)
            for (int x = area.x; x < area.x + area.width; ++x) {
                if (kPointerCorner.Contains(x, y)) continue;
                bool hidden = false;
                for (const Box &e : except) hidden = hidden || e.Contains(x, y);
                const bool shows = (XGetPixel(image, x - area.x, y - area.y) & 0xffffff) == (colour & 0xffffff);
                if (inside.Contains(x, y) && !hidden)
                    c.shownInside += shows, c.missingInside += !shows;
                else
                    c.shownOutside += shows;
            }
        XDestroyImage(image);
        return c;
    }
    // The frame shows wherever `w` shows (less `covered`), and nowhere else
    // on the screen: not over the decorations, the windows above or the
    // rest of the screen.
    void ExpectShownOnlyIn(Window w, std::uint32_t colour, const std::vector<Box> &covered = {}) {
        const Box inside = OnScreen(w);
        const Count c = Read({0, 0, kScreenWidth, kScreenHeight}, inside, colour, covered);
        EXPECT_GT(c.shownInside, 0) << "window " << inside;
        EXPECT_EQ(c.missingInside, 0) << "pixels of the window " << inside << " without the frame";
        EXPECT_EQ(c.shownOutside, 0) << "pixels of the frame outside the window " << inside;
    }

    std::vector<emux::ReapedProgram> neighbours;
};

class WindowManagerTest : public NeighboursTest<WindowManagerTest> {};

struct Route {
    const char *name;
    bool composited;
};
constexpr Route kRoutes[] = {{"legacy", false}, {"composited", true}};

TEST_F(WindowManagerTest, FramesShowInsideTheManagersFrameAndFollowTheMovesItMakes) {
    ASSERT_NO_FATAL_FAILURE(Start(Neighbour::WindowManager));
    for (const Route &route : kRoutes) {
        SCOPED_TRACE(route.name);
        server->SetComposited(route.composited);
        __DRIdrawablePriv *d = ManagedWindow(160, 100);
        ASSERT_TRUE(d);
        const Window w = d->drawable;
        EXPECT_EQ(d->backNode != 0, route.composited);
        const Box framed = Outside(TopLevel(w)), inside = OnScreen(w);
        ASSERT_NE(framed, inside) << "the manager's frame has decorations";
        EXPECT_EQ(Present(d, 160, 100, FrameColour(1)), std::make_pair(160u, 100u));
        ExpectShownOnlyIn(w, FrameColour(1));

        // The application asks to move; the manager moves its frame there.
        XMoveWindow(dpy, w, 40, 50);
        ASSERT_TRUE(Eventually([&] { return OnScreen(w) != inside; })) << "openbox moves the window";
        Present(d, 160, 100, FrameColour(2));
        ExpectShownOnlyIn(w, FrameColour(2));
        EXPECT_NE(OnScreen(w), inside);

        Destroy(w);
    }
    EXPECT_EQ(XErrorLog::count, 0);
}

TEST_F(WindowManagerTest, AnotherClientsWindowStackedAboveKeepsItsPixels) {
    ASSERT_NO_FATAL_FAILURE(Start(Neighbour::WindowManager));
    for (const Route &route : kRoutes) {
        SCOPED_TRACE(route.name);
        server->SetComposited(route.composited);
        __DRIdrawablePriv *d = ManagedWindow(200, 140);
        ASSERT_TRUE(d);
        const Window w = d->drawable;
        const Box inside = OnScreen(w);

        // Another application's window, placed by its user over the lower
        // right part of ours, framed and stacked above by the manager.
        Window other = XCreateSimpleWindow(Observer(), DefaultRootWindow(Observer()), inside.x + inside.width / 2,
                                           inside.y + inside.height / 2, 150, 100, 0, 0, 0x204060);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        XSetWMNormalHints(Observer(), other, &hints);
        XMapWindow(Observer(), other);
        XSync(Observer(), False);
        ASSERT_TRUE(Eventually([&] { return Managed(other); })) << "openbox frames the other window";
        const Window otherFrame = TopLevel(other);
        const Box above = Outside(otherFrame);
        ASSERT_TRUE(above.Overlaps(inside)) << above << " over " << inside;
        ASSERT_TRUE(StackedAbove(otherFrame, TopLevel(w)));

        Present(d, 200, 140, FrameColour(3));
        ExpectShownOnlyIn(w, FrameColour(3), {above});
        EXPECT_GT(d->numClipRects, 1);

        XDestroyWindow(Observer(), other);
        XSync(Observer(), False);
        Destroy(w);
    }
    EXPECT_EQ(XErrorLog::count, 0);
}

// Bound while it shows in its frame, or once it fills the screen (the
// backend then presents onto the screen itself): either way the frames
// follow the window to full screen and back into its frame, and the swap
// hands back each new size.
TEST_F(WindowManagerTest, FramesFollowTheWindowToFullScreenAndBack) {
    ASSERT_NO_FATAL_FAILURE(Start(Neighbour::WindowManager));
    const Box screen{0, 0, kScreenWidth, kScreenHeight};
    const auto screenSize = std::make_pair(kwtUINT(kScreenWidth), kwtUINT(kScreenHeight));
    for (const Route &route : kRoutes)
        for (bool boundFullScreen : {false, true}) {
            SCOPED_TRACE(std::string(route.name) + (boundFullScreen ? ", bound full screen" : ", bound in its frame"));
            server->SetComposited(route.composited);
            const Window w = ShownWindow(180, 120);
            const Box windowed = OnScreen(w);
            __DRIdrawablePriv *d = nullptr;
            if (!boundFullScreen) {
                d = Bound(w);
                Present(d, 180, 120, FrameColour(4));
                ExpectShownOnlyIn(w, FrameColour(4));
            }

            emux::RequestFullScreen(dpy, w, true);
            ASSERT_TRUE(Eventually([&] { return OnScreen(w) == screen; })) << "openbox makes the window full screen";
            if (boundFullScreen) {
                d = Bound(w);
            } else {  // the frame of the old size is dropped and the new size handed back
                EXPECT_EQ(Present(d, 180, 120, FrameColour(5)), screenSize);
            }
            ASSERT_TRUE(d);
            EXPECT_EQ(Present(d, kScreenWidth, kScreenHeight, FrameColour(6)), screenSize);
            ExpectShownOnlyIn(w, FrameColour(6));

            emux::RequestFullScreen(dpy, w, false);
            ASSERT_TRUE(Eventually([&] { return OnScreen(w) == windowed; })) << "openbox gives the window its place back";
            EXPECT_EQ(Present(d, kScreenWidth, kScreenHeight, FrameColour(7)), std::make_pair(180u, 120u));
            EXPECT_EQ(Present(d, 180, 120, FrameColour(8)), std::make_pair(180u, 120u));
            ExpectShownOnlyIn(w, FrameColour(8));
            Destroy(w);
        }
    EXPECT_EQ(XErrorLog::count, 0);
}

// Closing the window through the manager (as a taskbar or pager asks it,
// with _NET_CLOSE_WINDOW) reaches the application as HAL_CLOSE: the
// window asks for a close request instead of having its client killed.
TEST_F(WindowManagerTest, TheManagersCloseReachesTheApplicationAsHalClose) {
    ASSERT_NO_FATAL_FAILURE(Start(Neighbour::WindowManager));
    const Window w = ShownWindow(180, 120);
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = w;
    close.xclient.message_type = XInternAtom(Observer(), "_NET_CLOSE_WINDOW", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = CurrentTime;
    close.xclient.data.l[1] = 2;  // from a pager
    XSendEvent(Observer(), DefaultRootWindow(Observer()), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &close);
    XSync(Observer(), False);
    halEvent event{};
    EXPECT_TRUE(Eventually([&] { return kwoOS_GetEvent(dpy, w, &event) == kwvSTATUS_OK && event.type == HAL_CLOSE; }));
    XWindowAttributes a{};
    EXPECT_TRUE(XGetWindowAttributes(dpy, w, &a)) << "the window and its client are still there";
    kwoOS_DestroyWindow(dpy, w);
    EXPECT_EQ(XErrorLog::count, 0);
}

class CompositingManagerTest : public NeighboursTest<CompositingManagerTest> {
protected:
    // Whether the window's pixels go off screen, for the compositing
    // manager to paint: only then can its pixmap be named.
    bool Redirected(Window top) {
        const int errors = XErrorLog::count;
        const Pixmap pixmap = XCompositeNameWindowPixmap(dpy, top);
        XSync(dpy, False);
        const bool named = XErrorLog::count == errors;
        if (named) XFreePixmap(dpy, pixmap);
        XErrorLog::count = errors;
        return named;
    }
};

// xcompmgr paints the window's off-screen pixels onto the screen at their
// damage: each new frame reaches the screen.
TEST_F(CompositingManagerTest, EveryFrameOfACompositedWindowReachesTheScreen) {
    ASSERT_NO_FATAL_FAILURE(Start(Neighbour::WindowManager));
    ASSERT_NO_FATAL_FAILURE(Start(Neighbour::CompositingManager));
    server->SetComposited(true);
    __DRIdrawablePriv *d = ManagedWindow(160, 100);
    ASSERT_TRUE(d);
    ASSERT_NE(d->backNode, 0u);
    const Window w = d->drawable;
    ASSERT_TRUE(Redirected(TopLevel(w))) << "xcompmgr composites the window";
    for (int frame = 10; frame < 30; ++frame) {
        Present(d, 160, 100, FrameColour(frame));
        const Box inside = OnScreen(w);
        EXPECT_TRUE(Eventually([&] {
            const Count c = Read(inside, inside, FrameColour(frame));
            return c.missingInside == 0;
        })) << "frame " << frame << " on the screen in " << inside;
    }
    ExpectShownOnlyIn(w, FrameColour(29));
    EXPECT_EQ(XErrorLog::count, 0);
}

}  // namespace
