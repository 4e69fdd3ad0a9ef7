// A composited window's uncovered parts show its last frame at once, with
// no new frame: the X server repaints them from the window's video memory,
// as a compositing server does.
#include "present_fixture.h"

#include <algorithm>
#include <functional>

#include "managed_windows.h"

namespace {

template <class Derived>
class Exposure : public PresentTest<Derived> {
public:
    static emux::Config Platform() {
        emux::Config config = PresentTest<Derived>::Screens({{320, 240, 24}});
        config.mitShm = Derived::kShm;
        return config;
    }

protected:
    using PresentTest<Derived>::dpy;
    using PresentTest<Derived>::server;

    void UncoveredPartsShowTheLastFrame() {
        __DRIdrawablePriv *d = this->Bound(2, 2, 316, 236);
        ASSERT_NE(d->backNode, 0u) << "composited";
        ASSERT_EQ(this->Swap(d, this->MakeFrame(316, 236)), kwvSTATUS_OK);
        XSync(dpy, False);
        const std::uint32_t frames = server->Zel(d->drawable)->flushes;
        // The desktop around the window, which no repaint may reach.
        const std::pair<int, int> outside[] = {{0, 0}, {319, 0}, {0, 239}, {319, 239}, {318, 120}};
        std::vector<std::uint32_t> desktop;
        for (auto [x, y] : outside) desktop.push_back(this->ScreenPixel(x, y));

        // The cover's client uncovers [4, 316) x [4, 234) of the screen: more
        // pixels than a request of 16-bit length carries.
        struct Case {
            const char *what;
            std::function<void(Display *&, Window)> uncover;
        } cases[] = {
            {"moved away", [](Display *&o, Window w) { XMoveWindow(o, w, 320, 240); }},
            {"unmapped", [](Display *&o, Window w) { XUnmapWindow(o, w); }},
            {"its client gone", [](Display *&o, Window) { XCloseDisplay(std::exchange(o, nullptr)); }},
        };
        const std::pair<int, int> uncovered[] = {{4, 4}, {315, 233}, {160, 120}};
        auto shown = [&](int x, int y) {
            return (this->ScreenPixel(x, y) & 0xffffff) == (Pattern(x - 2, y - 2) & 0xffffff);
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            Display *other = XOpenDisplay(server->DisplayName().c_str());
            ASSERT_TRUE(other);
            Window cover = XCreateSimpleWindow(other, DefaultRootWindow(other), 4, 4, 312, 230, 0, 0, 0x00ff00);
            XMapWindow(other, cover);
            XSync(other, False);
            ASSERT_EQ(this->ScreenPixel(160, 120) & 0xffffff, 0x00ff00u) << "covered";

            c.uncover(other, cover);
            if (other) XSync(other, False);
            EXPECT_TRUE(emux::Eventually([&] {
                return std::all_of(std::begin(uncovered), std::end(uncovered),
                                   [&](auto p) { return shown(p.first, p.second); });
            }));
            for (auto [x, y] : uncovered) EXPECT_TRUE(shown(x, y)) << x << "," << y;
            for (std::size_t i = 0; i < std::size(outside); ++i)
                EXPECT_EQ(this->ScreenPixel(outside[i].first, outside[i].second), desktop[i])
                    << "the desktop at " << outside[i].first << "," << outside[i].second;
            EXPECT_EQ(server->Zel(d->drawable)->flushes, frames) << "no new frame";
            if (other) XCloseDisplay(other);
        }
    }
};

class ExposureTest : public Exposure<ExposureTest> {
public:
    static constexpr bool kShm = true;
};

// Xvfb draws the window's node from the segment it attached.
TEST_F(ExposureTest, AnUncoveredPartOfACompositedWindowShowsItsLastFrame) { UncoveredPartsShowTheLastFrame(); }

class ExposureWithoutShmTest : public Exposure<ExposureWithoutShmTest> {
public:
    static constexpr bool kShm = false;
};

// The repainting is a PutImage of the node's pixels.
TEST_F(ExposureWithoutShmTest, AnUncoveredPartOfACompositedWindowShowsItsLastFrame) {
    UncoveredPartsShowTheLastFrame();
}

}  // namespace
