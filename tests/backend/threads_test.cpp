// Threads of one process presenting at once, each through a connection and
// a display record of its own, as applications with several EGL displays do:
// the one process-wide mutex and the hardware lock keep them apart, and
// every frame lands.
#include "present_fixture.h"

#include <atomic>
#include <latch>
#include <thread>

namespace {

// Each worker thread builds a Presenter, which opens its own X connection, makes a window, context
// and drawable, and swaps a run of solid-colour frames. One thread takes the plain swap and the
// other the generic swap with a callback, first composited, then legacy. Two latches order the
// work: the main thread samples the screen once both threads have presented, and the threads keep
// their windows until it is done. Failures gather in atomics, which the main thread judges after
// the joins.
class ThreadsTest : public PresentTest<ThreadsTest> {
public:
    static emux::Config Platform() { return Screens({{320, 240, 24}}); }
};

// One thread's display: its own X connection, display record, window,
// context and drawable, and frames of one colour.
class Presenter {
public:
    Presenter(const std::string &name, int x, int y, int width, int height, bool generic)
        : x_(x), y_(y), width_(width), height_(height), generic_(generic) {
        // Every early return leaves ready_ false and the members not yet reached at null or zero,
        // which is how the destructor knows what to release.
        dpy_ = XOpenDisplay(name.c_str());
        if (!dpy_) return;
        kwtPOINTER local = nullptr;
        if (kwoOS_InitLocalDisplayInfo(dpy_, &local) != kwvSTATUS_OK) return;
        local_ = local;
        HALNativeWindowType w = 0;
        if (kwoOS_CreateWindow(dpy_, x, y, width, height, &w) != kwvSTATUS_OK) return;
        window_ = w;
        kwoOS_ShowWindow(dpy_, window_);
        XSync(dpy_, False);
        render_ = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_A8R8G8B8, kwtUINT(width), kwtUINT(height));
        resolve_ = orbemu::CreateSurface(kwvSURF_BITMAP, kwvSURF_A8R8G8B8, kwtUINT(width), kwtUINT(height));
        // The chain stops at the first failure. The object's own address is the context's key, so
        // the destructor must pass the same one.
        ready_ = kwoOS_CreateContext(local_, this) == kwvSTATUS_OK &&
                 kwoOS_CreateDrawable(local_, window_) == kwvSTATUS_OK &&
                 kwoOS_MakeCurrent(local_, window_, window_, this, nullptr) == kwvSTATUS_OK;
    }
    ~Presenter() {
        // The drawable and context go while their display record still exists, and the connection
        // closes last because destroying the window needs it.
        if (local_) {
            kwoOS_DestroyDrawable(local_, window_);
            kwoOS_DestroyContext(local_, this);
            kwoOS_DeinitLocalDisplayInfo(dpy_, &local_);
        }
        if (render_) kwoSURF_Destroy(render_);
        if (resolve_) kwoSURF_Destroy(resolve_);
        if (window_) kwoOS_DestroyWindow(dpy_, window_);
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool Ready() const { return ready_; }

    // Frames of other colours, the last of `colour`; the number that failed.
    int Present(int frames, std::uint32_t colour) {
        int failed = 0;
        for (int frame = 0; frame < frames; ++frame) {
            // Frame 1 is 0xff030201 and frame 2 0xff060402; only the last has the colour the test
            // looks for, so a stale frame shows.
            orbemu::FillSurface(render_, frame + 1 == frames ? colour : 0xff000000u | std::uint32_t(frame * 0x030201));
            kwtUINT w = kwtUINT(width_), h = kwtUINT(height_);
            void *bits = orbemu::Describe(resolve_)->cpu;
            kweSTATUS status;
            if (generic_) {
                // The generic path takes two calls, and a frame counts as failed once if either
                // fails.
                status = kwoOS_SwapBuffersGeneric_Async(local_, window_, render_, resolve_, bits, &w, &h,
                                                        ResolveAndSubmit);
                if (status == kwvSTATUS_OK) status = kwoOS_DrawSurface(local_, window_);
            } else {
                status = kwoOS_SwapBuffers(local_, window_, render_, resolve_, bits, &w, &h);
            }
            failed += status != kwvSTATUS_OK;
        }
        XSync(dpy_, False);
        return failed;
    }

private:
    int x_, y_, width_, height_;
    bool generic_;
    Display *dpy_ = nullptr;
    kwtPOINTER local_ = nullptr;
    HALNativeWindowType window_ = 0;
    kwoSURF render_ = nullptr, resolve_ = nullptr;
    bool ready_ = false;
};

TEST_F(ThreadsTest, TwoDisplaysPresentAtOnce) {
    // The windows span columns 10 to 129 and 150 to 289, so neither can hide the other's pixels.
    struct Window {
        int x, y, width, height;
        bool generic;
        std::uint32_t colour;
    } windows[] = {{10, 10, 120, 90, false, 0xff2040e0}, {150, 100, 140, 110, true, 0xffe08020}};
    for (bool composited : {true, false}) {
        SCOPED_TRACE(composited ? "composited" : "legacy");
        server->SetComposited(composited);
        std::atomic<int> failed{0}, notReady{0};
        std::latch presented(std::ptrdiff_t(std::size(windows))), checked(1);
        std::vector<std::thread> threads;
        for (const Window &w : windows)
            threads.emplace_back([&, w] {
                Presenter p(server->DisplayName(), w.x, w.y, w.width, w.height, w.generic);
                if (p.Ready())
                    failed += p.Present(60, w.colour);
                else
                    ++notReady;
                // The windows stay until their frames have been looked at.
                presented.count_down();
                checked.wait();
            });
        presented.wait();
        XSync(dpy, False);
        for (const Window &w : windows)
            for (auto [x, y] : {std::pair{0, 0}, {w.width - 1, w.height - 1}, {w.width / 2, w.height / 3}})
                EXPECT_EQ(ScreenPixel(w.x + x, w.y + y) & 0xffffff, w.colour & 0xffffff) << w.x << "," << w.y;
        // This must come before the joins, since the threads wait on it before they destroy their
        // presenters.
        checked.count_down();
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(notReady, 0);
        EXPECT_EQ(failed, 0) << "frames that failed";
        // The joins have run both destructors, so this covers the locks after teardown as well as
        // after the frames.
        EXPECT_TRUE(HardwareLockFree());
        EXPECT_TRUE(MutexFree());
    }
}

}  // namespace
