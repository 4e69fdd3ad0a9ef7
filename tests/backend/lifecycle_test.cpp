// Presenting across the lives of contexts and drawables: a context made
// current on another drawable, objects destroyed between a generic swap and
// its completion, windows whose state changes under the backend.  After
// every call nothing may stay locked but a pending generic swap, and a
// frame lands where its window is.
#include "present_fixture.h"

#include <X11/Xlibint.h>

#include <map>
#include <set>

namespace {

using emux::Extension;

constexpr int kZelDrawableInfo = 3;

class LifecycleTest : public PresentTest<LifecycleTest> {
public:
    static emux::Config Platform() { return Screens({{320, 240, 24}}); }

protected:
    // Whether the window shows the frame at its place on the screen.
    bool Shows(int x, int y, const Frame &f) {
        XSync(dpy, False);
        for (auto [fx, fy] : {std::pair{0u, 0u}, {f.width - 1, f.height - 1}, {f.width / 2, 3u}})
            if ((ScreenPixel(x + int(fx), y + int(fy)) & 0xffffff) != (Pattern(fx, fy) & 0xffffff)) return false;
        return true;
    }
};

// One call of a sequence, on window A or B and context 1 or 2.  Present is
// the swap the case is run with: kwoOS_SwapBuffers, or the generic swap
// and its completion.
enum class Call { Bind, Present, GenericSwap, Complete, DestroyDrawable, DestroyContext };
struct Step {
    Call call;
    char window;
    int context;
    kweSTATUS expected;
};

TEST_F(LifecycleTest, CallSequencesLeaveNoLockHeldAndPresentOnlyBoundDrawables) {
    constexpr kweSTATUS OK = kwvSTATUS_OK, UNBOUND = kwvSTATUS_INVALID_OBJECT;
    struct Case {
        const char *name;
        std::vector<Step> steps;
        char shown;  // the window whose frame must be on the screen at the end, 0: none
    } cases[] = {
        {"a context made current on another drawable leaves the first unbound",
         {{Call::Bind, 'A', 1, OK}, {Call::Bind, 'B', 1, OK}, {Call::Present, 'A', 0, UNBOUND},
          {Call::Present, 'B', 0, OK}},
         'B'},
        {"the context's new drawable destroyed",
         {{Call::Bind, 'A', 1, OK}, {Call::Bind, 'B', 1, OK}, {Call::DestroyDrawable, 'B', 0, OK},
          {Call::Present, 'A', 0, UNBOUND}},
         0},
        {"a second context takes the new drawable",
         {{Call::Bind, 'A', 1, OK}, {Call::Bind, 'B', 1, OK}, {Call::Bind, 'B', 2, OK},
          {Call::Present, 'A', 0, UNBOUND}, {Call::Present, 'B', 0, OK}},
         'B'},
        {"the context comes back to the first drawable",
         {{Call::Bind, 'A', 1, OK}, {Call::Bind, 'B', 1, OK}, {Call::Bind, 'A', 1, OK},
          {Call::Present, 'B', 0, UNBOUND}, {Call::Present, 'A', 0, OK}},
         'A'},
        {"the drawable's earlier context destroyed",
         {{Call::Bind, 'A', 1, OK}, {Call::Bind, 'A', 2, OK}, {Call::DestroyContext, 0, 1, OK},
          {Call::Present, 'A', 0, OK}},
         'A'},
        {"a drawable destroyed with a generic swap pending",
         {{Call::Bind, 'A', 1, OK}, {Call::GenericSwap, 'A', 0, OK}, {Call::DestroyDrawable, 'A', 0, OK},
          {Call::Complete, 'A', 0, kwvSTATUS_INVALID_OBJECT}, {Call::Bind, 'B', 1, OK}, {Call::Present, 'B', 0, OK}},
         'B'},
        {"a context destroyed with a generic swap pending",
         {{Call::Bind, 'A', 1, OK}, {Call::GenericSwap, 'A', 0, OK}, {Call::DestroyContext, 0, 1, OK},
          {Call::Complete, 'A', 0, kwvSTATUS_INVALID_OBJECT}, {Call::Bind, 'A', 2, OK}, {Call::Present, 'A', 0, OK}},
         'A'},
        {"another context bound while a generic swap is pending",
         {{Call::Bind, 'A', 1, OK}, {Call::GenericSwap, 'A', 0, OK}, {Call::Bind, 'A', 2, OK},
          {Call::Complete, 'A', 0, OK}, {Call::Present, 'A', 0, OK}},
         'A'},
        // Calls that take the lock the pending swap holds complete it first,
        // instead of waiting for themselves.
        {"another context destroyed with a generic swap pending",
         {{Call::Bind, 'A', 1, OK}, {Call::GenericSwap, 'A', 0, OK}, {Call::DestroyContext, 0, 2, OK},
          {Call::Complete, 'A', 0, kwvSTATUS_INVALID_OBJECT}, {Call::Present, 'A', 0, OK}},
         'A'},
        {"every context destroyed with a generic swap pending",
         {{Call::Bind, 'A', 2, OK}, {Call::GenericSwap, 'A', 0, OK}, {Call::DestroyContext, 0, 1, OK},
          {Call::DestroyContext, 0, 2, OK}, {Call::Complete, 'A', 0, kwvSTATUS_INVALID_OBJECT}},
         'A'},
        {"a frame presented with a generic swap pending",
         {{Call::Bind, 'A', 1, OK}, {Call::GenericSwap, 'A', 0, OK}, {Call::Present, 'A', 0, OK},
          {Call::Complete, 'A', 0, kwvSTATUS_INVALID_OBJECT}},
         'A'},
    };
    struct Place {
        int x, y;
    };
    const std::map<char, Place> places = {{'A', {10, 10}}, {'B', {150, 120}}};
    for (bool composited : {false, true}) {
        for (bool generic : {false, true}) {
            for (const auto &c : cases) {
                SCOPED_TRACE(::testing::Message() << c.name << (composited ? ", composited" : ", legacy")
                                                  << (generic ? ", generic swap" : ", swap"));
                server->SetComposited(composited);
                std::map<char, Window> windows;
                for (auto [name, place] : places) {
                    windows[name] = MappedWindow(place.x, place.y, 100, 60);
                    Drawable(windows[name]);
                }
                Context(1), Context(2);
                Frame f = MakeFrame(100, 60);
                std::set<char> pending;  // windows with a generic swap pending
                for (std::size_t i = 0; i < c.steps.size(); ++i) {
                    const Step &s = c.steps[i];
                    SCOPED_TRACE(::testing::Message() << "step " << i);
                    const Window w = s.window ? windows[s.window] : 0;
                    __DRIdrawablePriv *d = _FindDrawable(display, w);
                    const std::uint64_t resolves = orbemu::ResolvesExecuted();
                    kweSTATUS status = kwvSTATUS_OK;
                    switch (s.call) {
                    case Call::Bind: status = kwoOS_MakeCurrent(display, w, w, Key(s.context), nullptr); break;
                    case Call::Present:
                        pending.clear();  // completed first
                        if (!generic) {
                            status = Swap(d, f);
                        } else if ((status = GenericSwap(d, f)) == kwvSTATUS_OK) {
                            status = kwoOS_DrawSurface(display, w);
                        }
                        break;
                    case Call::GenericSwap:
                        status = GenericSwap(d, f);
                        if (status == kwvSTATUS_OK) pending.insert(s.window);
                        break;
                    case Call::Complete: status = kwoOS_DrawSurface(display, w); break;
                    case Call::DestroyDrawable:
                        status = kwoOS_DestroyDrawable(display, w);
                        pending.erase(s.window);
                        break;
                    case Call::DestroyContext:
                        status = kwoOS_DestroyContext(display, Key(std::uintptr_t(s.context)));
                        pending.clear();  // completed first, whichever context it holds
                        break;
                    }
                    if (s.call == Call::Complete) pending.erase(s.window);
                    ASSERT_EQ(status, s.expected);
                    if (s.expected == UNBOUND && s.call == Call::Present) {
                        EXPECT_EQ(orbemu::ResolvesExecuted(), resolves) << "an unbound drawable presents nothing";
                    }
                    const bool held = !pending.empty();
                    ASSERT_EQ(!HardwareLockFree(), held) << "the hardware lock, word " << std::hex
                                                         << HardwareLockWord(display);
                    ASSERT_EQ(!MutexFree(), held) << "drmMutex";
                }
                if (c.shown) {
                    EXPECT_TRUE(Shows(places.at(c.shown).x, places.at(c.shown).y, f));
                }
                for (auto [name, w] : windows) {
                    kwoOS_DestroyDrawable(display, w);
                    kwoOS_DestroyWindow(dpy, w);
                }
                kwoOS_DestroyContext(display, Key(1));
                kwoOS_DestroyContext(display, Key(2));
                EXPECT_TRUE(HardwareLockFree());
                EXPECT_TRUE(MutexFree());
            }
        }
    }
}

TEST_F(LifecycleTest, NoReplyWidensTheBoundOfTheWindowsMemory) {
    struct Case {
        const char *name;
        std::vector<drm_clip_rect_t> rects;
    } cases[] = {
        {"one rectangle of the frame's size (the direct mode's shape)", {{10, 10, 110, 70}}},
        {"several rectangles, one beyond the screen", {{10, 10, 60, 70}, {60, 10, 110, 70}, {100, 10, 400, 70}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        __DRIdrawablePriv *d = Bound(10, 10, 100, 60);
        const auto zel = server->Zel(d->drawable);
        ASSERT_TRUE(zel && zel->nodeName);
        const std::uint64_t nodeBytes = std::uint64_t(zel->stride) * zel->alignedHeight;
        ASSERT_EQ(d->backNodeBytes, nodeBytes);

        // The same node, claimed with rows 8 times longer and 16 times as
        // many: rows 30 and beyond of the window would lie past the node.
        const std::uint32_t wideWidth = zel->alignedWidth * 8;
        emux::ScriptedAnswer lie;
        lie.bytes = DrawableInfoReply(10, 10, 100, 60, c.rects, wideWidth, zel->alignedHeight * 16, zel->nodeName);
        server->Script(Extension::Zelext, kZelDrawableInfo, lie);
        server->BumpStamp(d->drawable);

        const std::span<std::uint8_t> node = orbemu::VideoMemoryBytes(zel->nodeName);
        std::memset(node.data(), 0, node.size());
        Frame f = MakeFrame(100, 60);
        ASSERT_EQ(Swap(d, f), kwvSTATUS_OK);
        EXPECT_EQ(d->wWidth, kwtINT(wideWidth)) << "the reply was taken";
        EXPECT_EQ(d->backNodeBytes, nodeBytes) << "but not its size";
        // The rows of the claimed stride that lie inside the node are copied
        // (not by the direct mode, whose wrapper would not fit), and none
        // beyond it.
        const std::uint64_t rowBytes = std::uint64_t(wideWidth) * 4;
        ASSERT_GT(70 * rowBytes, nodeBytes) << "the window's claimed rows reach past the node";
        for (std::uint64_t row = 10; (row + 1) * rowBytes <= nodeBytes; ++row) {
            std::uint32_t p;
            std::memcpy(&p, node.data() + row * rowBytes + 10 * 4, 4);
            EXPECT_EQ(p, Pattern(0, kwtUINT(row - 10))) << "row " << row;
        }
        const Window w = d->drawable;
        kwoOS_DestroyDrawable(display, w);
        kwoOS_DestroyContext(display, Key(1));
        kwoOS_DestroyWindow(dpy, w);
    }
}

// A composited window of the screen's size without an on-screen render
// target (destroying any context clears it) is presented as any other
// window: into its memory, which the X server shows.
TEST_F(LifecycleTest, AFullScreenWindowWithoutOnScreenTargetStillReachesTheScreen) {
    for (bool composited : {true, false}) {
        for (bool generic : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (composited ? "composited" : "legacy")
                                              << (generic ? ", generic swap" : ", swap"));
            server->SetComposited(composited);
            __DRIdrawablePriv *d = Bound(0, 0, 320, 240);
            ASSERT_TRUE(display->renderTarget);
            ASSERT_TRUE(d->fullScreenMode);
            kwoOS_DestroyContext(display, Key(99));
            ASSERT_FALSE(display->renderTarget);
            Frame f = MakeFrame(320, 240);
            if (generic) {
                ASSERT_EQ(GenericSwap(d, f), kwvSTATUS_OK);
                ASSERT_EQ(kwoOS_DrawSurface(display, d->drawable), kwvSTATUS_OK);
            } else {
                ASSERT_EQ(Swap(d, f), kwvSTATUS_OK);
            }
            EXPECT_TRUE(Shows(0, 0, f));
            const Window w = d->drawable;
            kwoOS_DestroyDrawable(display, w);
            kwoOS_DestroyContext(display, Key(1));
            kwoOS_DestroyWindow(dpy, w);
        }
    }
}

}  // namespace
