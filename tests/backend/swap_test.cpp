// Presenting frames: the pixels that reach the window's memory or the
// screen, the requests the X server receives, the emulated kernel's calls.
#include "present_fixture.h"

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace {

using emux::Extension;
using orbemu::Op;

constexpr int kDrawableFlush = 2;

class SwapTest : public PresentTest<SwapTest> {
public:
    static emux::Config Platform() { return Screens({{320, 240, 24}}); }

protected:
    // Damage reports a second client sees for the window.
    int damageEvent = 0;
    std::vector<XRectangle> DamageSeen() {
        XSync(dpy, False);
        XSync(Observer(), False);
        std::vector<XRectangle> seen;
        XEvent e;
        while (XCheckTypedEvent(Observer(), damageEvent + XDamageNotify, &e))
            seen.push_back(reinterpret_cast<XDamageNotifyEvent &>(e).area);
        return seen;
    }
    Damage WatchDamage(Window w) {
        int error;
        EXPECT_TRUE(XDamageQueryExtension(Observer(), &damageEvent, &error));
        Damage damage = XDamageCreate(Observer(), w, XDamageReportRawRectangles);
        DamageSeen();  // a new damage object reports the whole drawable once
        return damage;
    }
};

TEST_F(SwapTest, DirectModeResolvesStraightIntoTheWindowsMemory) {
    __DRIdrawablePriv *d = Bound(20, 30, 100, 60);
    ASSERT_NE(d->backNode, 0u);
    Damage damage = WatchDamage(d->drawable);
    Frame f = MakeFrame(100, 60);
    server->ClearRequests();
    std::uint64_t resolves = orbemu::ResolvesExecuted();
    kwtUINT w = 0, h = 0;
    ASSERT_EQ(Swap(d, f, &w, &h), kwvSTATUS_OK);
    EXPECT_EQ(w, 100u);
    EXPECT_EQ(h, 60u);
    EXPECT_EQ(orbemu::ResolvesExecuted() - resolves, 1u) << "one resolve, into the window";
    EXPECT_EQ(orbemu::Calls(Op::ResolveRect), 0u) << "nothing through the caller's resolve target";
    for (auto [x, y] : {std::pair{0, 0}, {99, 59}, {37, 21}}) EXPECT_EQ(NodePixel(d, x, y), Pattern(x, y));
    XSync(dpy, False);
    EXPECT_EQ(Sent(Extension::Zelext, kDrawableFlush), 1u);
    // The X server put the window's memory on screen at the flush.
    for (auto [x, y] : {std::pair{0, 0}, {99, 59}, {37, 21}})
        EXPECT_EQ(ScreenPixel(20 + x, 30 + y) & 0xffffff, Pattern(x, y) & 0xffffff) << x << "," << y;
    bool wholeWindow = false;
    for (const XRectangle &r : DamageSeen()) wholeWindow |= r.x == 0 && r.y == 0 && r.width == 100 && r.height == 60;
    EXPECT_TRUE(wholeWindow) << "the damage report covers the window";
    XDamageDestroy(Observer(), damage);

    // The next frame takes the lock's fast path: no kernel call, no round trip.
    std::uint64_t kernel = emudrm::Calls().getLock + emudrm::Calls().unlock;
    server->ClearRequests();
    ASSERT_EQ(Swap(d, f), kwvSTATUS_OK);
    XSync(dpy, False);
    EXPECT_EQ(emudrm::Calls().getLock + emudrm::Calls().unlock, kernel);
    for (const auto &r : server->Requests()) EXPECT_EQ(r.minor, kDrawableFlush) << "only the flush";
}

// The damage report's region lives with the drawable: a frame of the
// direct mode costs the flush and the damage report, while a second client
// still sees the whole window damaged at every size.
TEST_F(SwapTest, DirectModeFramesCostTwoRequestsAndTheRegionGoesWithTheDrawable) {
    __DRIdrawablePriv *d = Bound(20, 30, 100, 60);
    Damage damage = WatchDamage(d->drawable);
    Frame f = MakeFrame(100, 60);
    ASSERT_EQ(Swap(d, f), kwvSTATUS_OK);  // the first frame makes the region
    XSync(dpy, False);
    const XID region = d->damageRegion;
    ASSERT_NE(region, 0u);
    DamageSeen();
    for (int frame = 0; frame < 3; ++frame) {
        const auto before = server->TrafficCounts();
        ASSERT_EQ(Swap(d, f), kwvSTATUS_OK);
        XSync(dpy, False);  // one request and one reply of its own
        const auto after = server->TrafficCounts();
        EXPECT_EQ(after.requests - before.requests - 1, 2u) << "the flush and the damage report";
        EXPECT_EQ(after.replies - before.replies - 1, 0u);
    }
    EXPECT_EQ(d->damageRegion, region);

    ResizeFromOutside(d->drawable, 120, 70);
    Frame big = MakeFrame(120, 70);
    ASSERT_EQ(Swap(d, f), kwvSTATUS_OK);  // notices the resize
    ASSERT_EQ(Swap(d, big), kwvSTATUS_OK);
    bool wholeWindow = false;
    for (const XRectangle &r : DamageSeen()) wholeWindow |= r.x == 0 && r.y == 0 && r.width == 120 && r.height == 70;
    EXPECT_TRUE(wholeWindow) << "the region follows the window's size";
    EXPECT_EQ(d->damageRegion, region);

    kwoOS_DestroyDrawable(display, d->drawable);
    XSync(dpy, False);
    XErrorLog::Clear();
    int count = 0;
    XRectangle bounds;
    XRectangle *rects = XFixesFetchRegionAndBounds(Observer(), region, &count, &bounds);
    XSync(Observer(), False);
    if (rects) XFree(rects);
    EXPECT_EQ(XErrorLog::count, 1) << "the region is gone with the drawable";
    XDamageDestroy(Observer(), damage);
}

// A HAL that leaves the unlock of memory the GPU writes pending until the
// GPU is done: every frame of the direct mode and of the CPU copy finds the
// window's memory unlocked, and once the drawable is gone no lock of this
// process is left on it.
TEST_F(SwapTest, UnlocksTheHalLeavesPendingPassWithTheirFrame) {
    auto settings = orbemu::GetSettings();
    settings.asyncUnlock = true;
    orbemu::SetSettings(settings);
    for (bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct mode" : "CPU copy");
        __DRIdrawablePriv *d = Bound(20, 30, 100, 60);
        if (!direct) server->SetClipRects(d->drawable, std::vector<drm_clip_rect_t>{{20, 30, 70, 90}, {70, 30, 120, 90}});
        const auto zel = server->Zel(d->drawable);
        ASSERT_TRUE(zel && zel->nodeName);
        Frame f = MakeFrame(100, 60);
        const std::uint64_t copies = orbemu::Calls(Op::ResolveRect);
        for (std::uint32_t frame = 0; frame < 3; ++frame) {
            SCOPED_TRACE(frame);
            const std::uint32_t colour = 0xff000000u | (0x203040u * (frame + 1));
            orbemu::FillSurface(f.render, colour);
            ASSERT_EQ(Swap(d, f), kwvSTATUS_OK);
            EXPECT_EQ(NodePixel(d, 99, 59), colour) << "the frame reached the window's memory";
        }
        EXPECT_EQ(orbemu::Calls(Op::ResolveRect) - copies, direct ? 0u : 3u) << "every frame on its route";
        const Window w = d->drawable;
        kwoOS_DestroyDrawable(display, w);
        kwoOS_DestroyContext(display, Key(1));
        kwoHAL_Commit(nullptr, kwvFALSE);
        EXPECT_FALSE(orbemu::VideoMemoryLocked(zel->nodeName));
        kwoOS_DestroyWindow(dpy, w);
    }
}

// The node's CPU mappings are read-only: a CPU copy anywhere on this path
// would fault.
TEST_F(SwapTest, DirectModeMovesNoPixelWithTheCpu) {
    auto settings = orbemu::GetSettings();
    settings.readOnlyCpuViews = true;
    orbemu::SetSettings(settings);
    __DRIdrawablePriv *d = Bound(20, 30, 100, 60);
    Frame f = MakeFrame(100, 60);
    for (int frame = 0; frame < 3; ++frame) ASSERT_EQ(Swap(d, f), kwvSTATUS_OK);
    EXPECT_EQ(orbemu::Calls(Op::ResolveRect), 0u);
    EXPECT_EQ(NodePixel(d, 99, 59), Pattern(99, 59));
}

TEST_F(SwapTest, SeveralClipRectanglesAreCopiedOneByOne) {
    __DRIdrawablePriv *d = Bound(20, 30, 100, 60);
    // Two visible parts: the window's left half and a band of its right half.
    server->SetClipRects(d->drawable, std::vector<drm_clip_rect_t>{{20, 30, 70, 90}, {70, 50, 120, 60}});
    Damage damage = WatchDamage(d->drawable);
    Frame f = MakeFrame(100, 60);
    kwtUINT w = 0, h = 0;
    ASSERT_EQ(Swap(d, f, &w, &h), kwvSTATUS_OK);
    EXPECT_EQ(d->numClipRects, 2);
    EXPECT_EQ(orbemu::Calls(Op::ResolveRect), 1u) << "into the caller's resolve target";
    EXPECT_EQ(NodePixel(d, 0, 0), Pattern(0, 0));
    EXPECT_EQ(NodePixel(d, 49, 59), Pattern(49, 59));
    EXPECT_EQ(NodePixel(d, 60, 25), Pattern(60, 25));
    EXPECT_EQ(NodePixel(d, 60, 10), 0u) << "covered: not written";
    EXPECT_EQ(NodePixel(d, 99, 59), 0u);
    auto seen = DamageSeen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().width, 100) << "the whole window";
    // The X server composited the window's memory at the damage report.
    EXPECT_EQ(ScreenPixel(20 + 49, 30 + 59) & 0xffffff, Pattern(49, 59) & 0xffffff);
    EXPECT_EQ(ScreenPixel(20 + 60, 30 + 25) & 0xffffff, Pattern(60, 25) & 0xffffff);
    XDamageDestroy(Observer(), damage);
}

// A program that draws once after each resize (an idle toolkit) gives one
// frame of the size it knew: on every route it shows, cut to the window as
// it is now and at its origin, nothing of it lands outside the window, and
// the new size comes back for the next frame.
TEST_F(SwapTest, TheFrameAfterAResizeShowsClippedToTheWindowOnEveryRoute) {
    enum class Route { kSwap, kGeneric };
    struct Case {
        const char *name;
        bool composited;
        Route route;
        XRectangle from;  // the window as the frame was drawn for it
        int width, height;  // its size when the frame comes
    } cases[] = {
        {"legacy, shrunk", false, Route::kSwap, {20, 30, 100, 60}, 70, 40},
        {"legacy, grown", false, Route::kSwap, {20, 30, 100, 60}, 130, 80},
        {"composited, shrunk", true, Route::kSwap, {20, 30, 100, 60}, 70, 40},
        {"composited, grown", true, Route::kSwap, {20, 30, 100, 60}, 130, 80},
        {"composited, one frame's size to another's", true, Route::kSwap, {20, 30, 100, 60}, 60, 100},
        {"generic, shrunk", false, Route::kGeneric, {20, 30, 100, 60}, 70, 40},
        {"generic, grown", true, Route::kGeneric, {20, 30, 100, 60}, 130, 80},
        {"full screen, shrunk", false, Route::kSwap, {0, 0, 320, 240}, 200, 150},
        {"full screen, composited, shrunk", true, Route::kSwap, {0, 0, 320, 240}, 200, 150},
        {"full screen, generic, shrunk", false, Route::kGeneric, {0, 0, 320, 240}, 200, 150},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server->SetComposited(c.composited);
        RestPointerAt(dpy, 319, 239);
        __DRIdrawablePriv *d = Bound(c.from.x, c.from.y, c.from.width, c.from.height);
        ResizeFromOutside(d->drawable, unsigned(c.width), unsigned(c.height));
        const ScreenImage before = WholeScreen();
        Frame f = MakeFrame(c.from.width, c.from.height);
        kwtUINT w = f.width, h = f.height;
        if (c.route == Route::kSwap) {
            ASSERT_EQ(kwoOS_SwapBuffers(display, d->drawable, f.render, f.resolve, f.bits, &w, &h), kwvSTATUS_OK);
        } else {
            ASSERT_EQ(kwoOS_SwapBuffersGeneric_Async(display, d->drawable, f.render, f.resolve, f.bits, &w, &h,
                                                     ResolveAndSubmit),
                      kwvSTATUS_OK);
            ASSERT_EQ(kwoOS_DrawSurface(display, d->drawable), kwvSTATUS_OK);
        }
        EXPECT_EQ(w, kwtUINT(c.width)) << "the new size comes back";
        EXPECT_EQ(h, kwtUINT(c.height));
        const ScreenImage after = WholeScreen();
        EXPECT_EQ(Differences(after,
                              [&](int x, int y) {
                                  const int fx = x - c.from.x, fy = y - c.from.y;
                                  if (fx < 0 || fy < 0 || fx >= c.width || fy >= c.height) return before.At(x, y);
                                  // What the frame does not reach of a grown window shows what it may.
                                  if (fx >= c.from.width || fy >= c.from.height) return after.At(x, y);
                                  return Pattern(kwtUINT(fx), kwtUINT(fy));
                              }),
                  "");
        DropBoundWindow(d);
    }
}

TEST_F(SwapTest, AFullScreenWindowGoesOntoTheScreen) {
    __DRIdrawablePriv *d = Bound(0, 0, 320, 240);
    ASSERT_TRUE(display->renderTarget);
    Damage damage = WatchDamage(d->drawable);
    Frame f = MakeFrame(320, 240);
    server->ClearRequests();
    kwtUINT w = 320, h = 240;
    ASSERT_EQ(kwoOS_SwapBuffers(display, d->drawable, f.render, f.resolve, f.bits, &w, &h), kwvSTATUS_OK);
    for (auto [x, y] : {std::pair{0, 0}, {319, 239}, {100, 50}}) EXPECT_EQ(ScreenPixel(x, y) & 0xffffff, Pattern(x, y) & 0xffffff);
    for (const XRectangle &r : DamageSeen())
        EXPECT_FALSE(r.width == 320 && r.height == 240) << "no damage report of the window (the cursor's own may show)";
    EXPECT_EQ(Sent(Extension::Zelext, kDrawableFlush), 0u);
    XDamageDestroy(Observer(), damage);
}

// Requests one full-screen frame sends: the pointer query, and the hide and
// show of a cursor refresh.
TEST_F(SwapTest, TheCursorIsRefreshedOnSixFramesAfterThePointerMoved) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "composited");
        server->SetComposited(!legacy);
        __DRIdrawablePriv *d = Bound(0, 0, 320, 240);
        Frame f = MakeFrame(320, 240);
        auto requestsOf = [&] {
            unsigned long before = NextRequest(dpy);
            kwtUINT w = 320, h = 240;
            EXPECT_EQ(kwoOS_SwapBuffers(display, d->drawable, f.render, f.resolve, f.bits, &w, &h), kwvSTATUS_OK);
            return NextRequest(dpy) - before;
        };
        // The pointer moves; the first frame sees it (and, as the context's
        // first lock, refreshes the drawable too).
        XWarpPointer(Observer(), None, DefaultRootWindow(Observer()), 0, 0, 0, 0, 50 + legacy, 60);
        XSync(Observer(), False);
        requestsOf();
        // It and the five frames after it refresh the cursor, then no more.
        std::vector<unsigned long> seen;
        for (int frame = 0; frame < 7; ++frame) seen.push_back(requestsOf());
        EXPECT_EQ(seen, (std::vector<unsigned long>{3, 3, 3, 3, 3, 1, 1}));
        XWarpPointer(Observer(), None, None, 0, 0, 0, 0, 1, 0);  // one pixel
        XSync(Observer(), False);
        EXPECT_EQ(requestsOf(), 3u);
        EXPECT_EQ(requestsOf(), 3u);
        kwoOS_DestroyDrawable(display, d->drawable);
        kwoOS_DestroyContext(display, Key(1));
    }
}

// Once the pointer rests the cursor refresh, and its commit, stop: every
// full-screen frame is still submitted, on both paths.
TEST_F(SwapTest, EveryFullScreenFrameReachesTheScreenWhileThePointerRests) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "composited");
        server->SetComposited(!legacy);
        __DRIdrawablePriv *d = Bound(0, 0, 320, 240);
        ASSERT_TRUE(display->renderTarget);
        Frame f = MakeFrame(320, 240);
        for (std::uint32_t frame = 0; frame < 10; ++frame) {
            const std::uint32_t colour = 0xff000000u | (0x10305 * (frame + 1));
            orbemu::FillSurface(f.render, colour);
            ASSERT_EQ(Swap(d, f), kwvSTATUS_OK);
            XSync(dpy, False);
            EXPECT_EQ(ScreenPixel(100, 100) & 0xffffff, colour & 0xffffff) << "frame " << frame;
        }
        DropBoundWindow(d);
    }
}

TEST_F(SwapTest, LegacyWindowsGetTheirClipRectanglesCopiedIntoTheFramebuffer) {
    server->SetComposited(false);
    __DRIdrawablePriv *d = Bound(20, 30, 100, 60);
    ASSERT_EQ(d->backNode, 0u);
    Frame f = MakeFrame(100, 60);
    kwtUINT w = 0, h = 0;
    ASSERT_EQ(Swap(d, f, &w, &h), kwvSTATUS_OK);
    EXPECT_EQ(w, 100u);
    for (auto [x, y] : {std::pair{0, 0}, {99, 59}, {50, 7}})
        EXPECT_EQ(ScreenPixel(20 + x, 30 + y) & 0xffffff, Pattern(x, y) & 0xffffff) << x << "," << y;
    EXPECT_NE(ScreenPixel(19, 31) & 0xffffff, Pattern(0, 1) & 0xffffff) << "nothing left of the window";
    XSync(dpy, False);
    EXPECT_EQ(Sent(Extension::Zelext, kDrawableFlush), 0u) << "the legacy path tells the server nothing";

    orbemu::FailNext(Op::ResolveRect, kwvSTATUS_SKIP);  // a positive status reaches the caller
    EXPECT_EQ(Swap(d, f), kwvSTATUS_SKIP);
    orbemu::FailNext(Op::ResolveRect, kwvSTATUS_OUT_OF_RESOURCES);
    EXPECT_EQ(Swap(d, f, &w, &h), kwvSTATUS_OUT_OF_RESOURCES);
}

TEST_F(SwapTest, HostileClipRectanglesWriteNothingOutsideTheirBounds) {
    server->SetComposited(false);
    __DRIdrawablePriv *d = Bound(20, 30, 100, 60);
    auto *fb = static_cast<std::uint8_t *>(display->linearAddr);
    std::memset(fb, 0x11, std::size_t(display->fbSize));
    server->SetClipRects(d->drawable, std::vector<drm_clip_rect_t>{
                                          {400, 10, 500, 20},      // beyond the screen's right edge
                                          {20, 235, 120, 65535},   // running off the bottom
                                          {90, 30, 60, 40},        // x1 > x2
                                          {20, 30, 65535, 31},     // wider than the frame
                                          {30, 40, 40, 40},        // height 0
                                      });
    Frame f = MakeFrame(100, 60);
    ASSERT_EQ(Swap(d, f), kwvSTATUS_OK);
    // Only the frame's part of the clamped rectangles changed: row 30, x 20..119.
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            std::uint32_t p;
            std::memcpy(&p, fb + y * display->stride + x * 4, 4);
            bool written = y == 30 && x >= 20 && x < 120;
            ASSERT_EQ(p == 0x11111111u, !written) << x << "," << y;
        }
}

TEST_F(SwapTest, UnregisteredOrUnboundWindowsPresentNothing) {
    Frame f = MakeFrame(10, 10);
    kwtUINT w = 10, h = 10;
    Window win = MappedWindow(0, 0, 10, 10);
    Drawable(win);  // registered, never bound to a context
    XSync(dpy, False);
    server->ClearRequests();
    EXPECT_EQ(kwoOS_SwapBuffers(display, 12345, f.render, f.resolve, f.bits, &w, &h), kwvSTATUS_OK);
    EXPECT_EQ(kwoOS_SwapBuffers(nullptr, 12345, f.render, f.resolve, f.bits, &w, &h), kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kwoOS_SwapBuffers(display, win, f.render, f.resolve, f.bits, &w, &h), kwvSTATUS_INVALID_OBJECT);
    XSync(dpy, False);
    EXPECT_TRUE(server->Requests().empty());
    EXPECT_EQ(orbemu::ResolvesExecuted(), 0u);
}

// Memory of exactly `bytes`, ending where an inaccessible page begins: a
// read past it faults at once.
class GuardedBuffer {
public:
    explicit GuardedBuffer(std::size_t bytes) {
        const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
        const std::size_t pages = (bytes + page - 1) / page;
        length_ = (pages + 1) * page;
        base_ = static_cast<std::uint8_t *>(mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) throw std::runtime_error("no memory for a guarded buffer");
        mprotect(base_ + pages * page, page, PROT_NONE);
        data_ = base_ + pages * page - bytes;
    }
    ~GuardedBuffer() { munmap(base_, length_); }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
    std::uint8_t *data() const { return data_; }

private:
    std::uint8_t *base_;
    std::uint8_t *data_;
    std::size_t length_;
};

// The CPU copy reads the resolve target with the HAL's own description of
// it.  One of another pixel size than the screen's is refused before
// anything is resolved or read; one of the screen's is copied as it always
// was.  Its pixels lie in memory of exactly its size, so any read past its
// rows faults.
TEST_F(SwapTest, TheCpuCopyReadsTheResolveTargetInItsOwnFormat) {
    struct Case {
        const char *name;
        bool legacy;
        kweSURF_FORMAT format;
        kweSTATUS status;
    } cases[] = {
        {"legacy, the screen's format", true, kwvSURF_A8R8G8B8, kwvSTATUS_OK},
        {"legacy, its padded twin", true, kwvSURF_X8R8G8B8, kwvSTATUS_OK},
        {"legacy, 16-bit on a 24-bit screen", true, kwvSURF_R5G6B5, kwvSTATUS_INVALID_ARGUMENT},
        {"fallback, the screen's format", false, kwvSURF_A8R8G8B8, kwvSTATUS_OK},
        {"fallback, 16-bit on a 24-bit screen", false, kwvSURF_R5G6B5, kwvSTATUS_INVALID_ARGUMENT},
    };
    constexpr std::uint32_t kColour = 0xff4080c0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server->SetComposited(!c.legacy);
        __DRIdrawablePriv *d = Bound(20, 30, 100, 60);
        // Two visible parts, so that the composited window takes the fallback.
        server->SetClipRects(d->drawable, std::vector<drm_clip_rect_t>{{20, 30, 70, 90}, {70, 30, 120, 90}});
        Frame f = MakeFrame(100, 60, c.format);
        kwtUINT alignedWidth = 0, alignedHeight = 0;
        kwtINT stride = 0;
        ASSERT_EQ(kwoSURF_GetAlignedSize(f.resolve, &alignedWidth, &alignedHeight, &stride), kwvSTATUS_OK);
        GuardedBuffer bits(std::size_t(stride) * alignedHeight);
        const std::size_t pixel = std::size_t(stride) / alignedWidth;
        for (std::size_t at = 0; at + pixel <= std::size_t(stride) * alignedHeight; at += pixel)
            orbemu::EncodePixel(c.format, kColour, bits.data() + at);
        const std::uint64_t resolves = orbemu::ResolvesExecuted();

        kwtUINT w = 100, h = 60;
        EXPECT_EQ(kwoOS_SwapBuffers(display, d->drawable, f.render, f.resolve, bits.data(), &w, &h), c.status);
        const bool copied = c.status == kwvSTATUS_OK;
        EXPECT_EQ(orbemu::ResolvesExecuted() - resolves, copied ? 1u : 0u);
        EXPECT_TRUE(MutexFree());
        EXPECT_TRUE(HardwareLockFree());
        for (auto [x, y] : {std::pair{0, 0}, {99, 59}, {60, 20}}) {
            const std::uint32_t p = c.legacy ? ScreenPixel(20 + x, 30 + y) : NodePixel(d, x, y);
            EXPECT_EQ((p & 0xffffff) == (kColour & 0xffffff), copied) << x << "," << y;
        }
        DropBoundWindow(d);
    }
}

// The direct mode describes the window's memory as it is: a frame of 16-bit
// pixels on a 24-bit screen is converted by the GPU as it resolves, each
// pixel in its place, never written as 16-bit pixels into 32-bit rows.
TEST_F(SwapTest, TheDirectModeConvertsAFrameOfAnotherPixelSize) {
    __DRIdrawablePriv *d = Bound(20, 30, 100, 60);
    Frame f = MakeFrame(100, 60, kwvSURF_R5G6B5);
    const ScreenImage before = WholeScreen();
    kwtUINT w = 100, h = 60;
    ASSERT_EQ(Swap(d, f, &w, &h), kwvSTATUS_OK);
    EXPECT_EQ(Sent(Extension::Zelext, kDrawableFlush), 1u) << "the direct mode";
    EXPECT_EQ(Differences(WholeScreen(),
                          [&](int x, int y) {
                              if (x < 20 || y < 30 || x >= 120 || y >= 90) return before.At(x, y);
                              return orbemu::ReadPixel(f.render, kwtUINT(x - 20), kwtUINT(y - 30)).value_or(0);
                          }),
              "");
}

class Swap16Test : public PresentTest<Swap16Test> {
public:
    static emux::Config Platform() { return Screens({{320, 240, 16}}); }

protected:
    // A mapped window of the screen's 32-bit TrueColor visual (the ARGB
    // visual compositing offers), bound to a context; null without one.
    __DRIdrawablePriv *BoundArgbWindow(int x, int y, int width, int height) {
        XVisualInfo info;
        if (!XMatchVisualInfo(dpy, DefaultScreen(dpy), 32, TrueColor, &info)) return nullptr;
        XSetWindowAttributes a{};
        a.colormap = XCreateColormap(dpy, DefaultRootWindow(dpy), info.visual, AllocNone);
        Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, unsigned(width), unsigned(height), 0, 32,
                                 InputOutput, info.visual, CWColormap | CWBorderPixel, &a);
        XMapWindow(dpy, w);
        XSync(dpy, False);
        Context(1);
        __DRIdrawablePriv *d = Drawable(w);
        EXPECT_EQ(kwoOS_MakeCurrent(display, w, w, Key(1), nullptr), kwvSTATUS_OK);
        return d;
    }
};

// An ARGB window on a 16-bit screen has pixels of 4 bytes at the server's
// stride.  The direct mode resolves into its memory as it is (the GPU
// converts a 16-bit frame), the CPU copy copies a frame of its pixel size
// and refuses one of another, and nothing outside the window's pixels is
// written.
TEST_F(Swap16Test, AnArgbWindowGetsItsPixelsInItsOwnFormat) {
    struct Case {
        const char *name;
        bool direct;
        kweSURF_FORMAT format;
        kweSTATUS status;
    } cases[] = {
        {"direct, a frame of its format", true, kwvSURF_A8R8G8B8, kwvSTATUS_OK},
        {"direct, a 16-bit frame converted", true, kwvSURF_R5G6B5, kwvSTATUS_OK},
        {"copied, a frame of its format", false, kwvSURF_A8R8G8B8, kwvSTATUS_OK},
        {"copied, a 16-bit frame refused", false, kwvSURF_R5G6B5, kwvSTATUS_INVALID_ARGUMENT},
    };
    constexpr int kX = 20, kY = 30, kWidth = 100, kHeight = 60;
    constexpr std::uint8_t kUntouched = 0x11;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RestPointerAt(dpy, 319, 239);
        __DRIdrawablePriv *d = BoundArgbWindow(kX, kY, kWidth, kHeight);
        ASSERT_TRUE(d) << "the server offers no 32-bit visual";
        if (!c.direct)  // two visible parts: the frame goes through the CPU copy
            server->SetClipRects(d->drawable, std::vector<drm_clip_rect_t>{{20, 30, 70, 90}, {70, 30, 120, 90}});
        const auto zel = server->Zel(d->drawable);
        ASSERT_TRUE(zel && zel->nodeName);
        const std::span<std::uint8_t> node = orbemu::VideoMemoryBytes(zel->nodeName);
        std::memset(node.data(), kUntouched, node.size());
        const ScreenImage before = WholeScreen();
        Frame f = MakeFrame(kWidth, kHeight, c.format);
        server->ClearRequests();

        kwtUINT w = kWidth, h = kHeight;
        ASSERT_EQ(kwoOS_SwapBuffers(display, d->drawable, f.render, f.resolve, f.bits, &w, &h), c.status);
        XSync(dpy, False);
        EXPECT_EQ(Sent(Extension::Zelext, kDrawableFlush), c.direct ? 1u : 0u) << "the route";
        const bool shown = c.status == kwvSTATUS_OK;
        // The window's memory: its pixels in 4 bytes each, every other byte untouched.
        std::size_t wrong = 0, outside = 0;
        for (std::size_t at = 0; at < node.size(); ++at) {
            const std::size_t row = at / zel->stride, column = (at % zel->stride) / 4;
            const bool inWindow = row >= kY && row < kY + kHeight && column >= kX && column < kX + kWidth;
            if (!inWindow || !shown) {
                outside += node[at] != kUntouched;
                continue;
            }
            if (at % 4) continue;
            std::uint32_t p;
            std::memcpy(&p, node.data() + at, 4);
            wrong += p != orbemu::ReadPixel(f.render, kwtUINT(column - kX), kwtUINT(row - kY)).value_or(0);
        }
        EXPECT_EQ(wrong, 0u) << "pixels of the window not the frame's";
        EXPECT_EQ(outside, 0u) << "bytes written outside the window's pixels";
        // The X server composites the window onto the screen in 5-6-5.
        EXPECT_EQ(Differences(WholeScreen(),
                              [&](int x, int y) -> std::uint32_t {
                                  if (!shown || x < kX || y < kY || x >= kX + kWidth || y >= kY + kHeight)
                                      return before.At(x, y);
                                  std::uint8_t pixel[2];
                                  orbemu::EncodePixel(kwvSURF_R5G6B5,
                                                      *orbemu::ReadPixel(f.render, kwtUINT(x - kX), kwtUINT(y - kY)),
                                                      pixel);
                                  return std::uint32_t(pixel[0] | pixel[1] << 8);
                              }),
                  "");
        DropBoundWindow(d);
    }
}

TEST_F(Swap16Test, LegacyCopiesUseTwoBytesPerPixel) {
    server->SetComposited(false);
    __DRIdrawablePriv *d = Bound(20, 30, 100, 60);
    Frame f = MakeFrame(100, 60, kwvSURF_R5G6B5);
    ASSERT_EQ(Swap(d, f), kwvSTATUS_OK);
    auto *fb = static_cast<std::uint8_t *>(display->linearAddr);
    for (auto [x, y] : {std::pair{0, 0}, {99, 59}, {50, 7}}) {
        std::uint16_t p;
        std::memcpy(&p, fb + (30 + y) * display->stride + (20 + x) * 2, 2);
        std::uint8_t expected[2];
        orbemu::EncodePixel(kwvSURF_R5G6B5, Pattern(x, y), expected);
        std::uint16_t e;
        std::memcpy(&e, expected, 2);
        EXPECT_EQ(p, e) << x << "," << y;
    }
}

}  // namespace
