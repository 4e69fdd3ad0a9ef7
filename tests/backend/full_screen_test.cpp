// Windows going in and out of full screen, changed by another client or by
// their owner, in one change or in two: every frame lands where the window
// is and nowhere else, and every swap hands back the window's size.
#include "present_fixture.h"

#include <X11/extensions/Xfixes.h>

namespace {

constexpr int kScreenWidth = 320, kScreenHeight = 240;
constexpr unsigned long kCornerColour = 0x00ff00;

struct Place {
    int x, y, width, height;
    bool Holds(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};
constexpr Place kFull{0, 0, kScreenWidth, kScreenHeight}, kSmall{150, 100, 100, 60};
// Between the two in a change made in two steps: the size and the place
// change apart.
constexpr Place kAtOrigin{0, 0, kSmall.width, kSmall.height};

struct Case {
    bool legacy;
    bool generic;     // the generic swap and its completion; else kwoOS_SwapBuffers
    bool leaving;     // leaves full screen; else enters it
    bool twoChanges;  // through kAtOrigin, with a frame between
    bool byOwner;     // the window's own connection changes it; else another client
};

std::string Name(const Case &c) {
    return std::string(c.legacy ? "legacy" : "composited") + (c.generic ? ", generic swap" : ", swap") +
           (c.leaving ? ", leaving" : ", entering") + (c.twoChanges ? " in two changes" : " in one") +
           (c.byOwner ? " by the owner" : " by another client");
}

class FullScreenTest : public PresentTest<FullScreenTest> {
public:
    static emux::Config Platform() { return Screens({{kScreenWidth, kScreenHeight, 24}}); }

protected:
    void SetUp() override {
        PresentTest::SetUp();
        // Xvfb draws the cursor in software and repaints what it saved under
        // it over frames written straight into the framebuffer: keep it in a
        // corner no sampled pixel uses.
        RestPointerAt(dpy, kScreenWidth - 1, 0);
    }

    Frame Solid(const Place &p, std::uint32_t colour) {
        Frame f = MakeFrame(kwtUINT(p.width), kwtUINT(p.height));
        orbemu::FillSurface(f.render, colour);
        return f;
    }

    // Presents the frame (completing a generic swap at once): the status and
    // the size handed back.  No lock may stay held.
    struct Presented {
        kweSTATUS status;
        std::pair<int, int> size;
    };
    Presented PresentFrame(__DRIdrawablePriv *d, const Frame &f, bool generic) {
        kwtUINT w = f.width, h = f.height;
        kweSTATUS s;
        if (!generic) {
            s = kwoOS_SwapBuffers(display, d->drawable, f.render, f.resolve, f.bits, &w, &h);
        } else {
            s = kwoOS_SwapBuffersGeneric_Async(display, d->drawable, f.render, f.resolve, f.bits, &w, &h,
                                               ResolveAndSubmit);
            if (s == kwvSTATUS_OK) {
                EXPECT_EQ(kwoOS_DrawSurface(display, d->drawable), kwvSTATUS_OK);
            }
            // As the EGL library does when the window's size changed: the
            // back-buffer pixmaps follow its own surfaces.
            if (s == kwvSTATUS_OK && (w != f.width || h != f.height)) {
                EXPECT_EQ(kwoOS_ResizeWindow(display, d->drawable, w, h), kwvSTATUS_OK);
            }
        }
        EXPECT_TRUE(MutexFree());
        EXPECT_TRUE(HardwareLockFree());
        return {s, {int(w), int(h)}};
    }
    std::pair<int, int> Present(__DRIdrawablePriv *d, const Frame &f, bool generic) {
        const Presented p = PresentFrame(d, f, generic);
        EXPECT_EQ(p.status, kwvSTATUS_OK);
        return p.size;
    }

    // Xvfb's software cursor puts back what it saved under it over pixels
    // written straight into the framebuffer: hidden, by another client, for
    // the checks that read every pixel of the screen.
    void HideCursor() {
        XFixesHideCursor(Observer(), DefaultRootWindow(Observer()));
        XSync(Observer(), False);
    }

    void Unbind(__DRIdrawablePriv *d, bool windowGone) {
        const Window w = d->drawable;
        kwoOS_DestroyDrawable(display, w);
        kwoOS_DestroyContext(display, Key(1));
        if (!windowGone) kwoOS_DestroyWindow(dpy, w);
        XSync(dpy, False);
        XSync(Observer(), False);
    }

    // Whether the screen shows `colour` inside the place (a pixel in from
    // each corner, and the middle).
    bool Shows(const Place &p, std::uint32_t colour) {
        XSync(dpy, False);
        for (auto [x, y] : {std::pair{1, 1}, {p.width - 2, p.height - 2}, {p.width / 2, p.height / 2}})
            if ((ScreenPixel(p.x + x, p.y + y) & 0xffffff) != (colour & 0xffffff)) return false;
        return true;
    }

    void Change(Window w, const Place &to, bool byOwner) {
        Display *c = byOwner ? dpy : Observer();
        XMoveResizeWindow(c, w, to.x, to.y, unsigned(to.width), unsigned(to.height));
        XSync(c, False);
    }

    // Another client's window in the screen's top-left corner.
    Window CornerWindow() {
        Window w = XCreateSimpleWindow(Observer(), DefaultRootWindow(Observer()), 0, 0, 40, 30, 0, 0, kCornerColour);
        XMapRaised(Observer(), w);
        XSync(Observer(), False);
        return w;
    }
    bool CornerUntouched() {
        XSync(dpy, False);
        return ScreenPixel(2, 2) == kCornerColour && ScreenPixel(37, 27) == kCornerColour;
    }
};

TEST_F(FullScreenTest, FramesFollowAWindowInAndOutOfFullScreen) {
    std::vector<Case> cases;
    for (int bits = 0; bits < 32; ++bits)
        cases.push_back({bool(bits & 1), bool(bits & 2), bool(bits & 4), bool(bits & 8), bool(bits & 16)});
    std::uint32_t colour = 0xff101010;
    auto nextColour = [&] { return colour += 0x00231709; };

    for (const Case &c : cases) {
        SCOPED_TRACE(Name(c));
        server->SetComposited(!c.legacy);
        const Place from = c.leaving ? kFull : kSmall, to = c.leaving ? kSmall : kFull;
        __DRIdrawablePriv *d = Bound(from.x, from.y, from.width, from.height);
        ASSERT_TRUE(d);
        EXPECT_EQ(bool(display->renderTarget), c.leaving) << "the on-screen render target of a full-screen bind";
        std::uint32_t shown = nextColour();
        Present(d, Solid(from, shown), c.generic);
        EXPECT_TRUE(Shows(from, shown));

        // Each change is noticed by the next frame, rendered at the size the
        // caller last knew: the swap hands back the new size, and a frame of
        // the unchanged size is presented at the new place.
        Place at = from;
        for (const Place &step : c.twoChanges ? std::vector<Place>{kAtOrigin, to} : std::vector<Place>{to}) {
            Change(d->drawable, step, c.byOwner);
            shown = nextColour();
            EXPECT_EQ(Present(d, Solid(at, shown), c.generic), std::make_pair(step.width, step.height));
            if (at.width == step.width && at.height == step.height) {
                EXPECT_TRUE(Shows(step, shown));
            }
            at = step;
        }
        EXPECT_EQ(bool(d->fullScreenMode), !c.leaving);

        const Window corner = c.leaving ? CornerWindow() : 0;
        for (int frame = 0; frame < 3; ++frame) {
            SCOPED_TRACE(frame);
            shown = nextColour();
            EXPECT_EQ(Present(d, Solid(to, shown), c.generic), std::make_pair(to.width, to.height));
            EXPECT_TRUE(Shows(to, shown)) << "the frame at the window's place";
            if (c.leaving) {
                EXPECT_TRUE(CornerUntouched()) << "nothing drawn over the screen's corner";
            }
        }
        if (c.leaving) {
            // Bound again where it now is: no on-screen render target.
            ASSERT_EQ(kwoOS_MakeCurrent(display, d->drawable, d->drawable, Key(1), nullptr), kwvSTATUS_OK);
            EXPECT_FALSE(display->renderTarget);
            EXPECT_FALSE(d->fullScreenMode);
            shown = nextColour();
            Present(d, Solid(to, shown), c.generic);
            EXPECT_TRUE(Shows(to, shown));
            EXPECT_TRUE(CornerUntouched());
            XDestroyWindow(Observer(), corner);
        }
        Unbind(d, false);
    }
    EXPECT_EQ(XErrorLog::count, 0);
}

// A full-screen window, presented once onto the screen, that another client
// then unmaps (iconifies), destroys, or covers but for a strip: its frames,
// of its size or smaller, land only where it still shows, and every other
// pixel of the screen (the desktop, the other windows) stays as it was.
TEST_F(FullScreenTest, FramesOfAFullScreenWindowLandOnlyWhereItStillShows) {
    enum Change { kUnmapped, kDestroyed, kCoveredButAStrip };
    constexpr Place kStrip{0, 0, kScreenWidth, 40}, kSmallFrame{0, 0, 200, 30};
    constexpr unsigned long kAboveColour = 0x2040a0;
    HideCursor();
    std::uint32_t colour = 0xff103050;
    for (Change change : {kUnmapped, kDestroyed, kCoveredButAStrip})
        for (bool legacy : {true, false})
            for (bool generic : {false, true}) {
                SCOPED_TRACE(std::string(change == kUnmapped    ? "unmapped"
                                         : change == kDestroyed ? "destroyed"
                                                                : "covered but a strip") +
                             (legacy ? ", legacy" : ", composited") + (generic ? ", generic swap" : ", swap"));
                XErrorLog::Clear();
                server->SetComposited(!legacy);
                __DRIdrawablePriv *d = Bound(kFull.x, kFull.y, kFull.width, kFull.height);
                ASSERT_TRUE(d);
                ASSERT_TRUE(display->renderTarget);
                Present(d, Solid(kFull, colour += 0x00211307), generic);
                ASSERT_TRUE(Shows(kFull, colour));

                Window above = 0;
                if (change == kUnmapped) XUnmapWindow(Observer(), d->drawable);
                if (change == kDestroyed) XDestroyWindow(Observer(), d->drawable);
                if (change == kCoveredButAStrip) {
                    above = XCreateSimpleWindow(Observer(), DefaultRootWindow(Observer()), 0, kStrip.height,
                                                kScreenWidth, kScreenHeight - kStrip.height, 0, 0, kAboveColour);
                    XMapRaised(Observer(), above);
                }
                XSync(Observer(), False);

                const bool strip = change == kCoveredButAStrip;
                ScreenImage previous = WholeScreen();
                for (const Place &frame : {kFull, kSmallFrame}) {
                    SCOPED_TRACE(frame.width);
                    const Presented p = PresentFrame(d, Solid(frame, colour += 0x00211307), generic);
                    // The generic swap skips a window that shows nothing.
                    EXPECT_EQ(p.status, generic && !strip ? kwvSTATUS_SKIP : kwvSTATUS_OK);
                    EXPECT_EQ(p.size, std::make_pair(kScreenWidth, kScreenHeight));
                    const ScreenImage now = WholeScreen();
                    EXPECT_EQ(Differences(now,
                                          [&](int x, int y) {
                                              return strip && kStrip.Holds(x, y) && frame.Holds(x, y) ? colour
                                                                                                      : previous.At(x, y);
                                          }),
                              "");
                    previous = now;
                }
                if (change != kDestroyed) {
                    EXPECT_EQ(XErrorLog::count, 0);
                }
                if (above) XDestroyWindow(Observer(), above);
                Unbind(d, change == kDestroyed);
            }
}

// A window bound while it filled the screen grows past the screen and comes
// back: a frame rendered at the size handed back, larger than the screen, is
// presented as far as the screen holds it, and every frame hands back the
// window's size, so that the caller follows.
TEST_F(FullScreenTest, AFrameLargerThanTheScreenShowsAsFarAsTheScreenHoldsIt) {
    constexpr Place kLarge{0, 0, 400, 300};
    HideCursor();
    std::uint32_t colour = 0xff405060;
    for (bool legacy : {true, false})
        for (bool generic : {false, true}) {
            SCOPED_TRACE(std::string(legacy ? "legacy" : "composited") + (generic ? ", generic swap" : ", swap"));
            server->SetComposited(!legacy);
            __DRIdrawablePriv *d = Bound(kFull.x, kFull.y, kFull.width, kFull.height);
            ASSERT_TRUE(d);
            ASSERT_TRUE(display->renderTarget);
            Present(d, Solid(kFull, colour += 0x00110d05), generic);
            Change(d->drawable, kLarge, false);
            EXPECT_EQ(Present(d, Solid(kFull, colour += 0x00110d05), generic), std::make_pair(400, 300));
            EXPECT_EQ(Present(d, Solid(kLarge, colour += 0x00110d05), generic), std::make_pair(400, 300));
            EXPECT_EQ(Differences(WholeScreen(), [&](int, int) { return colour; }), "");

            Change(d->drawable, kFull, false);
            EXPECT_EQ(Present(d, Solid(kLarge, colour += 0x00110d05), generic),
                      std::make_pair(kScreenWidth, kScreenHeight));
            EXPECT_EQ(Differences(WholeScreen(), [&](int, int) { return colour; }), "");
            EXPECT_EQ(Present(d, Solid(kFull, colour += 0x00110d05), generic),
                      std::make_pair(kScreenWidth, kScreenHeight));
            EXPECT_EQ(Differences(WholeScreen(), [&](int, int) { return colour; }), "");
            Unbind(d, false);
        }
    EXPECT_EQ(XErrorLog::count, 0);
}

}  // namespace
