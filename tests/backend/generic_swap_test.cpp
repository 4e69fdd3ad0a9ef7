// The generic asynchronous swap through the back-buffer pixmaps, and the
// direct-draw entry points.
#include "present_fixture.h"
#include "screen_image.h"

#include <cstring>

namespace {

using emux::Extension;

// Runs the asynchronous generic swap against an emulated X server and checks where the pixels
// land, which slot is used and who holds the lock. A successful Swap resolves the frame into the
// current slot, or straight onto the screen, and leaves the lock held; kwoOS_DrawSurface then
// completes it and gives the lock back, so the tests pair the two calls. Frames carry a
// position-dependent pattern that is read back from the slot's pixmap, the window or the whole
// screen. The direct-draw test stands apart and looks only at the requests sent.
constexpr int kDrawableFlush = 2;

// The colour depends on the position, so a shifted copy or a wrong stride shows up. At (59, 29)
// red is 177 = 0xb1 and green is 319 & 0xff = 0x3f, giving 0xffb13f5a. Both channels repeat only
// after 256 pixels.
std::uint32_t SlotPattern(kwtUINT x, kwtUINT y) { return 0xff000000u | ((x * 3) & 0xff) << 16 | ((y * 11) & 0xff) << 8 | 0x5a; }

class GenericSwapTest : public DriSessionTest<GenericSwapTest> {
public:
    // The one screen is 320 by 240, so a window of that size at (0, 0) is what the full-screen
    // tests rely on.
    static emux::Config Platform() { return Screens({{320, 240, 24}}); }

protected:
    void TearDown() override {
        // The fixture owns each surface made by Frame, so a test must not destroy one itself. They
        // go before the base class tears down the session.
        for (kwoSURF s : frames) kwoSURF_Destroy(s);
        DriSessionTest::TearDown();
    }
    kwoSURF Frame(kwtUINT width, kwtUINT height) {
        kwoSURF f = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_A8R8G8B8, width, height);
        for (kwtUINT y = 0; y < height; ++y)
            for (kwtUINT x = 0; x < width; ++x) orbemu::WritePixel(f, x, y, SlotPattern(x, y));
        frames.push_back(f);
        return f;
    }
    __DRIdrawablePriv *Bound(int x, int y, int width, int height) {
        Window w = MappedWindow(x, y, width, height);
        Context(1);
        __DRIdrawablePriv *d = Drawable(w);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. A failed bind is reported, but the test goes on.
        EXPECT_EQ(kwoOS_MakeCurrent(display, w, w, Key(1), nullptr), kwvSTATUS_OK);
        return d;
    }
    kweSTATUS Swap(__DRIdrawablePriv *d, kwoSURF frame, kwtUINT width, kwtUINT height, kwtUINT *outW = nullptr,
                   kwtUINT *outH = nullptr) {
        // The size is passed in and out: it starts as the frame's and comes back as the window's.
        // A 60 by 30 frame for an 80 by 40 window returns 80 and 40.
        kwtUINT w = width, h = height;
        kweSTATUS s = kwoOS_SwapBuffersGeneric_Async(display, d->drawable, frame, nullptr, nullptr, &w, &h,
                                                     ResolveAndSubmit);
        if (outW) *outW = w;
        if (outH) *outH = h;
        return s;
    }
    // The top bit of a DRM lock word is the held flag; the lower bits name a context and are
    // ignored here.
    bool LockHeld() const { return HardwareLockWord(display) & 0x80000000u; }
    // A pixel of the window as the X server has it once it has served every
    // request sent so far.
    unsigned long WindowPixel(const __DRIdrawablePriv *d, int x, int y) {
        XSync(dpy, False);
        XImage *image = XGetImage(dpy, d->drawable, x, y, 1, 1, AllPlanes, ZPixmap);
        // A failed read returns a value with bits above the low 24 set, which can never equal a
        // masked colour, so the comparison in the test fails.
        if (!image) return ~0ul;
        const unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
        return p;
    }
    // A pixel of a slot's pixmap, in its video memory.
    std::uint32_t SlotPixel(const __DRIdrawablePriv *d, int slot, int x, int y) {
        auto zel = server->Zel(d->resolvePixmap[slot]);
        std::uint32_t p;
        // Rows are the pixmap's stride apart, which may exceed its width times 4, and each pixel
        // takes 4 bytes.
        std::memcpy(&p, orbemu::VideoMemoryBytes(zel->nodeName).data() + y * zel->stride + x * 4, 4);
        return p;
    }

    std::vector<kwoSURF> frames;
};

// A frame larger than the window's back buffers (rendered before the caller
// followed a size handed back) shows as far as they hold it, from each slot
// in turn, and nowhere else.
TEST_F(GenericSwapTest, AFrameLargerThanTheBackBuffersShowsAsFarAsTheyHoldIt) {
    __DRIdrawablePriv *d = Bound(10, 10, 80, 40);
    kwoSURF frame = Frame(120, 70);
    const ScreenImage before = WholeScreen(dpy);
    for (int slot = 0; slot < kwvBACK_BUFFER_SLOTS; ++slot) {
        SCOPED_TRACE(slot);
        ASSERT_EQ(Swap(d, frame, 120, 70), kwvSTATUS_OK);
        ASSERT_EQ(kwoOS_DrawSurface(display, d->drawable), kwvSTATUS_OK);
        EXPECT_EQ(Differences(WholeScreen(dpy),
                              [&](int x, int y) {
                                  // The window covers columns 10 to 89 and rows 10 to 49. Screen
                                  // pixel (89, 49) must show frame pixel (79, 39), while frame
                                  // columns from 80 and rows from 40 must appear nowhere.
                                  const bool inside = x >= 10 && y >= 10 && x < 90 && y < 50;
                                  return inside ? SlotPattern(kwtUINT(x - 10), kwtUINT(y - 10)) : before.At(x, y);
                              }),
                  "");
    }
}

TEST_F(GenericSwapTest, PairsFillTheSlotsInTurnAndHoldTheLockBetween) {
    __DRIdrawablePriv *d = Bound(10, 10, 80, 40);
    kwoSURF frame = Frame(60, 30);  // smaller than the window
    constexpr unsigned long kBackground = 0x123456;
    XSetWindowBackground(dpy, d->drawable, kBackground);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Setting the background repaints nothing by itself. Without this clear, later rounds
        // would still show the previous round's identical frame, and the check that no copy has
        // left yet would fail.
        XClearWindow(dpy, d->drawable);
        // Rounds 0, 1 and 2 use slots 0, 1 and 0, which is why the index must stand at 1 after the
        // loop.
        const int slot = round % 2;
        EXPECT_EQ(d->workerBufferIndex, slot);
        std::uint64_t readback = orbemu::Calls(orbemu::Op::GetAlignedSize);
        kwtUINT w = 0, h = 0;
        ASSERT_EQ(Swap(d, frame, 60, 30, &w, &h), kwvSTATUS_OK);
        EXPECT_TRUE(LockHeld());
        EXPECT_EQ(d->busy[slot], 1u);
        EXPECT_FALSE(d->directResolve[slot]);
        EXPECT_EQ(d->swapWidth[slot], 60);
        EXPECT_EQ(d->swapHeight[slot], 30);
        EXPECT_EQ(w, 80u) << "the window's size comes back";
        EXPECT_EQ(h, 40u);
        EXPECT_EQ(SlotPixel(d, slot, 59, 29), SlotPattern(59, 29)) << "the frame is in the slot's pixmap";
        // WindowPixel syncs with the server before reading, so a copy request that had already
        // been sent would be visible here.
        EXPECT_EQ(WindowPixel(d, 59, 29), kBackground) << "no copy request leaves while the lock is held";
        EXPECT_EQ(orbemu::Calls(orbemu::Op::GetAlignedSize), readback) << "no pixel through the CPU";
        ASSERT_EQ(kwoOS_DrawSurface(display, d->drawable), kwvSTATUS_OK);
        EXPECT_FALSE(LockHeld());
        EXPECT_EQ(d->busy[slot], 0u);
        EXPECT_EQ(WindowPixel(d, 59, 29), SlotPattern(59, 29) & 0xffffff) << "and leaves as it is given back";
    }
    EXPECT_EQ(d->workerBufferIndex, 1);
    EXPECT_EQ(kwoOS_DrawSurface(display, d->drawable), kwvSTATUS_INVALID_OBJECT) << "nothing pending";
    EXPECT_FALSE(LockHeld());
}

// The copy of a pending swap leaves at its completion, from the pixmap the
// frame went into, even when the caller rebuilt the window's back buffers
// at a new size between (following the size the swap handed back); that
// pixmap goes once the copy has left.
TEST_F(GenericSwapTest, APendingFrameShowsWhenItsBackBufferIsRebuiltBeforeTheCompletion) {
    __DRIdrawablePriv *d = Bound(10, 10, 80, 40);
    kwoSURF frame = Frame(80, 40);
    ASSERT_EQ(Swap(d, frame, 80, 40), kwvSTATUS_OK);
    // The id is noted before the resize, which puts a new pixmap into the slot.
    const Pixmap source = d->resolvePixmap[0];
    ASSERT_EQ(kwoOS_ResizeWindow(display, d->drawable, 120, 60), kwvSTATUS_OK);
    ASSERT_NE(d->resolvePixmap[0], source) << "rebuilt at the new size";
    ASSERT_EQ(kwoOS_DrawSurface(display, d->drawable), kwvSTATUS_OK);
    EXPECT_EQ(WindowPixel(d, 79, 39), SlotPattern(79, 39) & 0xffffff);
    // Clearing the log makes the count of 1 below belong to the XGetGeometry call alone. Its
    // output values are not used; only the error for the freed id matters.
    XErrorLog::Clear();
    Window root;
    int x, y;
    unsigned w, h, border, depth;
    XGetGeometry(dpy, source, &root, &x, &y, &w, &h, &border, &depth);
    XSync(dpy, False);
    EXPECT_EQ(XErrorLog::count, 1) << "the old pixmap is freed";
    EXPECT_EQ(XErrorLog::lastCode, BadDrawable);
}

TEST_F(GenericSwapTest, NoPixelPassesThroughTheCpu) {
    auto settings = orbemu::GetSettings();
    // Set before Bound, so that it already applies when the window's back buffers are made.
    settings.readOnlyCpuViews = true;  // a CPU write into a back buffer faults
    orbemu::SetSettings(settings);
    __DRIdrawablePriv *d = Bound(10, 10, 80, 40);
    kwoSURF frame = Frame(80, 40);
    // Four rounds fill each of the two slots twice, so slot 1 holds the last frame.
    for (int round = 0; round < 4; ++round) {
        ASSERT_EQ(Swap(d, frame, 80, 40), kwvSTATUS_OK);
        ASSERT_EQ(kwoOS_DrawSurface(display, d->drawable), kwvSTATUS_OK);
    }
    EXPECT_EQ(SlotPixel(d, 1, 79, 39), SlotPattern(79, 39));
}

TEST_F(GenericSwapTest, AFullScreenWindowWithoutNodeGoesOntoTheScreen) {
    // Without compositing the window has no node of its own, as the assertion on backNode
    // confirms. Together with an on-screen render target and a screen-sized window, that is the
    // setup for resolving directly.
    server->SetComposited(false);
    __DRIdrawablePriv *d = Bound(0, 0, 320, 240);
    ASSERT_TRUE(display->renderTarget);
    ASSERT_EQ(d->backNode, 0u);
    kwoSURF frame = Frame(320, 240);
    ASSERT_EQ(Swap(d, frame, 320, 240), kwvSTATUS_OK);
    EXPECT_TRUE(d->directResolve[0]);
    EXPECT_EQ(d->busy[0], 1u);
    ASSERT_EQ(kwoOS_DrawSurface(display, d->drawable), kwvSTATUS_OK);
    XImage *image = XGetImage(dpy, DefaultRootWindow(dpy), 300, 200, 1, 1, AllPlanes, ZPixmap);
    ASSERT_TRUE(image);
    EXPECT_EQ(XGetPixel(image, 0, 0) & 0xffffff, SlotPattern(300, 200) & 0xffffff);
    XDestroyImage(image);
}

// A full-screen window's coverage is asked again wherever the synchronous
// swap would ask (after another party held the lock, after a refresh of a
// changed window) before a frame goes onto the screen; a frame that meets
// nothing new costs no round trip.
TEST_F(GenericSwapTest, AFullScreenWindowsCoverageIsAskedAgainBeforeAFrameGoesOntoTheScreen) {
    enum class Between { kNothing, kAnotherPartysLock, kARefreshOfTheChangedWindow };
    struct Case {
        const char *name;
        Between between;
        bool asked;
    } cases[] = {
        {"nothing between", Between::kNothing, false},
        {"another party held the lock", Between::kAnotherPartysLock, true},
        {"make-current refreshed the changed window", Between::kARefreshOfTheChangedWindow, true},
    };
    server->SetComposited(false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        __DRIdrawablePriv *d = Bound(0, 0, 320, 240);
        ASSERT_TRUE(display->renderTarget);
        kwoSURF frame = Frame(320, 240);
        ASSERT_EQ(Swap(d, frame, 320, 240), kwvSTATUS_OK);
        // The completion moves workerBufferIndex on, so between the two calls it still names the
        // slot of the pending swap.
        ASSERT_TRUE(d->directResolve[d->workerBufferIndex]) << "not covered: onto the screen";
        ASSERT_EQ(kwoOS_DrawSurface(display, d->drawable), kwvSTATUS_OK);

        // Something now covers the screen over the window (the answer the
        // server gives from here on), with its clip list unchanged.
        server->SetFullScreenCovered(d->drawable, true);
        if (c.between == Between::kAnotherPartysLock) {
            emudrm::TakeLock(emux::XServer::kServerContext);
            emudrm::ReleaseLock(emux::XServer::kServerContext);
        } else if (c.between == Between::kARefreshOfTheChangedWindow) {
            // The new stamp makes the make-current below refresh the window.
            server->BumpStamp(d->drawable);
            ASSERT_EQ(kwoOS_MakeCurrent(display, d->drawable, d->drawable, Key(1), nullptr), kwvSTATUS_OK);
        }
        // Cleared after the lock or make-current step, so that only a coverage question asked by
        // the next swap or its completion is counted.
        server->ClearRequests();
        // Read before the swap, since by the time of the checks the index has moved to the other
        // slot.
        const int slot = d->workerBufferIndex;
        ASSERT_EQ(Swap(d, frame, 320, 240), kwvSTATUS_OK);
        ASSERT_EQ(kwoOS_DrawSurface(display, d->drawable), kwvSTATUS_OK);
        XSync(dpy, False);
        EXPECT_EQ(Sent(Extension::Zelext, kFullScreenInfo), c.asked ? 1u : 0u);
        EXPECT_EQ(bool(d->directResolve[slot]), !c.asked) << "onto the screen only while the answer stands";
        if (c.asked) {
            EXPECT_EQ(SlotPixel(d, slot, 300, 200), SlotPattern(300, 200)) << "through the slot's pixmap";
        }
        // Each case starts with a new window, so no slot state carries over from the one before.
        DropBoundWindow(d);
    }
}

TEST_F(GenericSwapTest, FailuresGiveTheLockBackAndLeaveTheSlots) {
    __DRIdrawablePriv *d = Bound(10, 10, 80, 40);
    kwoSURF frame = Frame(80, 40);

    XUnmapWindow(dpy, d->drawable);  // no clip rectangle left
    // The server must have handled the unmap before the swap, or the window could still have its
    // clip rectangle.
    XSync(dpy, False);
    kwtUINT w = 0, h = 0;
    EXPECT_EQ(Swap(d, frame, 80, 40, &w, &h), kwvSTATUS_SKIP);
    EXPECT_FALSE(LockHeld());
    EXPECT_EQ(w, 80u);
    EXPECT_EQ(d->busy[0], 0u);
    // A skipped swap uses up no slot: the index stays at 0 and the slot is not busy, so the next
    // frame goes there.
    EXPECT_EQ(d->workerBufferIndex, 0);

    XMapWindow(dpy, d->drawable);
    XSync(dpy, False);
    // The pointer is kept and put back after the check, so the drawable has its own surface again.
    kwoSURF surface = d->resolvePixmapSurface[0];
    d->resolvePixmapSurface[0] = nullptr;  // a slot whose rebuild failed
    EXPECT_EQ(Swap(d, frame, 80, 40), kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_FALSE(LockHeld());
    d->resolvePixmapSurface[0] = surface;

    EXPECT_EQ(kwoOS_SwapBuffersGeneric_Async(display, 0, frame, nullptr, nullptr, &w, &h, kwoSURF_ResolveRect),
              kwvSTATUS_INVALID_ARGUMENT);
    // An unknown drawable is NOT_FOUND for the swap but INVALID_OBJECT for the completion below,
    // while drawable 0 is an invalid argument.
    EXPECT_EQ(kwoOS_SwapBuffersGeneric_Async(display, 4242, frame, nullptr, nullptr, &w, &h, kwoSURF_ResolveRect),
              kwvSTATUS_NOT_FOUND);
    EXPECT_EQ(kwoOS_DrawSurface(display, 4242), kwvSTATUS_INVALID_OBJECT);
    EXPECT_EQ(kwoOS_DrawSurface(nullptr, d->drawable), kwvSTATUS_INVALID_ARGUMENT);

    Window unbound = MappedWindow(100, 100, 20, 20);
    Drawable(unbound);  // registered, never bound: no lock to take
    EXPECT_EQ(kwoOS_SwapBuffersGeneric_Async(display, unbound, frame, nullptr, nullptr, &w, &h, kwoSURF_ResolveRect),
              kwvSTATUS_INVALID_OBJECT);
    EXPECT_EQ(kwoOS_DrawSurface(display, unbound), kwvSTATUS_INVALID_OBJECT);
    EXPECT_FALSE(LockHeld());
}

// Both entry points return OK for every case, but only seven zeros with null bits send a flush.
// The other cases each change one argument, and that is enough to send nothing.
TEST_F(GenericSwapTest, DirectDrawOnlyPassesOnTheAllZeroFlush) {
    Window w = MappedWindow(0, 0, 20, 20);
    server->ClearRequests();
    int pixels = 0;
    struct Case {
        kwtINT args[7];
        kwtPOINTER bits;
        bool flushes;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0}, nullptr, true},
        {{1, 0, 0, 0, 0, 0, 0}, nullptr, false},
        {{0, 0, 0, 0, 0, 0, 32}, nullptr, false},
        {{0, 0, 0, 0, 0, 0, 0}, &pixels, false},
    };
    std::size_t expected = 0;
    for (const auto &c : cases) {
        const kwtINT *a = c.args;
        EXPECT_EQ(kwoOS_DrawImage(dpy, w, a[0], a[1], a[2], a[3], a[4], a[5], a[6], c.bits), kwvSTATUS_OK);
        EXPECT_EQ(kwoOS_DrawImageEx(dpy, w, a[0], a[1], a[2], a[3], a[4], a[5], a[6], c.bits, kwvSURF_R5G6B5),
                  kwvSTATUS_OK);
        XSync(dpy, False);
        // The count adds up over the cases because the requests are not cleared between them. The
        // first case adds one flush per entry point, and the total must then stay at 2.
        expected += c.flushes ? 2 : 0;
        EXPECT_EQ(Sent(Extension::Zelext, kDrawableFlush), expected);
    }
    for (const auto &r : server->Requests(Extension::Zelext)) {
        std::uint32_t screen, drawable;
        // An X request starts with a 4-byte header, so the screen is at offset 4 and the drawable
        // at offset 8.
        std::memcpy(&screen, &r.bytes[4], 4);
        std::memcpy(&drawable, &r.bytes[8], 4);
        EXPECT_EQ(screen, 0u);
        EXPECT_EQ(drawable, w);
    }
}

}  // namespace
