// A window that another X client moves, resizes and restacks while its
// owner presents through the legacy path's lock fast path: the frames follow
// the window on the screen.  The X server changes the stamps under the
// hardware lock, so the owner's next compare-and-swap fails and it looks at
// the stamps again; no test takes the lock by hand.
#include "dri_session.h"

namespace {

constexpr unsigned long kCoverColour = 0x00ff00;

// Frame `frame`'s colour at (x, y): each frame differs from the one before.
std::uint32_t Shade(int frame, kwtUINT x, kwtUINT y) {
    return 0xff000000u | std::uint32_t(frame * 40 & 0xff) << 16 | (x * 3 & 0xff) << 8 | (y * 5 & 0xff);
}

class WindowFollowTest : public DriSessionTest<WindowFollowTest> {
public:
    static emux::Config Platform() { return Screens({{320, 240, 24}}); }

protected:
    void TearDown() override {
        for (kwoSURF s : surfaces) kwoSURF_Destroy(s);
        DriSessionTest::TearDown();
    }

    // A legacy window (no video memory of its own), bound to a context.
    void BindLegacyWindow(int x, int y, int width, int height) {
        server->SetComposited(false);
        window = MappedWindow(x, y, width, height);
        Context(1);
        Drawable(window);
        ASSERT_EQ(kwoOS_MakeCurrent(display, window, window, Key(1), nullptr), kwvSTATUS_OK);
    }

    // Renders frame `frame` and swaps it; the size the swap reports.
    std::pair<kwtUINT, kwtUINT> Present(int frame, kwtUINT width, kwtUINT height) {
        kwoSURF render = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_A8R8G8B8, width, height);
        kwoSURF resolve = orbemu::CreateSurface(kwvSURF_BITMAP, kwvSURF_A8R8G8B8, width, height);
        surfaces.insert(surfaces.end(), {render, resolve});
        for (kwtUINT y = 0; y < height; ++y)
            for (kwtUINT x = 0; x < width; ++x) orbemu::WritePixel(render, x, y, Shade(frame, x, y));
        kwtUINT w = width, h = height;
        EXPECT_EQ(kwoOS_SwapBuffers(display, window, render, resolve, orbemu::Describe(resolve)->cpu, &w, &h),
                  kwvSTATUS_OK);
        return {w, h};
    }

    // Pixels of the screen's [x, x + width) x [y, y + height) that do not
    // show frame `frame` placed at (x, y), less those of `except` (screen
    // coordinates).
    int Wrong(int frame, int x, int y, int width, int height, XRectangle except = {}) {
        XSync(dpy, False);
        XImage *image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, unsigned(width), unsigned(height), AllPlanes,
                                  ZPixmap);
        if (!image) return width * height;
        int wrong = 0;
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c) {
                bool excepted = x + c >= except.x && x + c < except.x + except.width && y + r >= except.y &&
                                y + r < except.y + except.height;
                std::uint32_t want = Shade(frame, kwtUINT(c), kwtUINT(r)) & 0xffffff;
                wrong += !excepted && (std::uint32_t(XGetPixel(image, c, r)) & 0xffffff) != want;
            }
        XDestroyImage(image);
        return wrong;
    }

    std::uint32_t ScreenPixel(int x, int y) {
        XImage *image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return 0xdeadbeef;
        std::uint32_t p = std::uint32_t(XGetPixel(image, 0, 0)) & 0xffffff;
        XDestroyImage(image);
        return p;
    }

    Window window = 0;
    std::vector<kwoSURF> surfaces;
};

TEST_F(WindowFollowTest, FramesFollowAWindowMovedResizedAndRestackedByAnotherClient) {
    RestPointerAt(dpy, 319, 0);  // clear of every place the window takes
    ASSERT_NO_FATAL_FAILURE(BindLegacyWindow(20, 30, 100, 60));
    Present(0, 100, 60);
    Present(1, 100, 60);  // the lock's fast path from now on
    ASSERT_EQ(Wrong(1, 20, 30, 100, 60), 0);

    // Moved: Xvfb carries the old frame along; the next frame is drawn there.
    XMoveWindow(Observer(), window, 150, 100);
    XSync(Observer(), False);
    Present(2, 100, 60);
    EXPECT_EQ(Wrong(2, 150, 100, 100, 60), 0) << "the frame follows the window";

    // Resized: the swap reports the new size, and frames of that size fill it.
    XResizeWindow(Observer(), window, 120, 70);
    XSync(Observer(), False);
    EXPECT_EQ(Present(3, 100, 60), std::make_pair(120u, 70u));
    Present(4, 120, 70);
    EXPECT_EQ(Wrong(4, 150, 100, 120, 70), 0);

    // Covered in part by another client's window: the frame shows around it.
    const XRectangle cover{200, 120, 40, 30};
    Window other = XCreateSimpleWindow(Observer(), DefaultRootWindow(Observer()), cover.x, cover.y, cover.width,
                                       cover.height, 0, 0, kCoverColour);
    XMapWindow(Observer(), other);
    XSync(Observer(), False);
    Present(5, 120, 70);
    EXPECT_EQ(Wrong(5, 150, 100, 120, 70, cover), 0);
    EXPECT_EQ(ScreenPixel(cover.x + 5, cover.y + 5), kCoverColour) << "the cover is not drawn over";

    // Raised above the cover: the frame shows whole again.
    XRaiseWindow(Observer(), window);
    XSync(Observer(), False);
    Present(6, 120, 70);
    EXPECT_EQ(Wrong(6, 150, 100, 120, 70), 0);
    EXPECT_EQ(XErrorLog::count, 0);
}

// The swap's refresh gives the lock back around its coverage query; a move
// the server makes then (here: the refresh is answered from before the
// move, whose stamp lands during the query) is looked at before the frame,
// and the frames after it, through the fast path, go to the new place.
TEST_F(WindowFollowTest, AMoveDuringTheCoverageQueryIsSeenBeforeTheFrame) {
    RestPointerAt(dpy, 319, 0);
    ASSERT_NO_FATAL_FAILURE(BindLegacyWindow(20, 30, 100, 60));
    Present(0, 100, 60);
    Present(1, 100, 60);
    const auto zel = server->Zel(window);
    ASSERT_TRUE(zel);
    XMoveWindow(Observer(), window, 150, 100);
    XSync(Observer(), False);
    emux::ScriptedAnswer before;
    before.bytes = DrawableInfoReply(20, 30, 100, 60, {{20, 30, 120, 90}}, zel->alignedWidth, zel->alignedHeight, 0);
    server->Script(emux::Extension::Zelext, kDrawableInfo, before);
    server->BumpStampDuring(emux::Extension::Zelext, kFullScreenInfo, window);
    Present(2, 100, 60);
    EXPECT_EQ(Wrong(2, 150, 100, 100, 60), 0) << "the frame at the window's new place";
    Present(3, 100, 60);
    EXPECT_EQ(Wrong(3, 150, 100, 100, 60), 0);
    EXPECT_EQ(XErrorLog::count, 0);
}

}  // namespace
