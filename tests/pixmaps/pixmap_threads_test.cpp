// Mapping pixmaps on several threads at once: the mapped list is shared by
// the whole process, and a connection's close hook walks it on whichever
// thread closes that connection.
#include "pixmap_fixture.h"

#include <atomic>
#include <thread>

namespace {

using namespace pxt;

class PixmapThreadsTest : public PixmapTest<PixmapThreadsTest> {
public:
    static emux::Config Platform() { return Screens({{320, 240, 24}}); }
};

// The mapping of a pixmap, as the EGL library asks for it; whether it was
// handed out.
bool Mapped(Display *d, Pixmap p) {
    kwtINT stride = 0;
    kwtPOINTER bits = nullptr;
    return kwoOS_GetPixmapInfo(d, p, nullptr, nullptr, nullptr, &stride, &bits) == kwvSTATUS_OK && bits;
}

TEST_F(PixmapThreadsTest, ADisplayClosedOnOneThreadWhileAnotherMapsPixmaps) {
    constexpr int kRounds = 150;
    std::atomic<int> failures{0};
    const std::string name = server->DisplayName();
    // Maps a pixmap through a connection of its own, closes that connection
    // with the mapping in place (its close hook runs here), then unmaps it.
    std::thread closer([&] {
        for (int i = 0; i < kRounds; ++i) {
            Display *d = XOpenDisplay(name.c_str());
            if (!d) {
                ++failures;
                continue;
            }
            Pixmap p = XCreatePixmap(d, DefaultRootWindow(d), 16, 16, 24);
            XSync(d, False);
            if (!Mapped(d, p)) ++failures;
            XCloseDisplay(d);
            if (kwoOS_GetPixmapInfo(nullptr, p, nullptr, nullptr, nullptr, nullptr, nullptr) != kwvSTATUS_OK)
                ++failures;
        }
    });
    // Maps, asks again and unmaps pixmaps of its own connection meanwhile.
    std::thread mapper([&] {
        Display *d = XOpenDisplay(name.c_str());
        if (!d) {
            ++failures;
            return;
        }
        for (int i = 0; i < 2 * kRounds; ++i) {
            Pixmap p = XCreatePixmap(d, DefaultRootWindow(d), 24, 8, 24);
            if (!Mapped(d, p) || !Mapped(d, p)) ++failures;
            if (kwoOS_GetPixmapInfo(d, p, nullptr, nullptr, nullptr, nullptr, nullptr) != kwvSTATUS_OK) ++failures;
            XFreePixmap(d, p);
        }
        XCloseDisplay(d);
    });
    closer.join();
    mapper.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(MappedList().empty());
    EXPECT_EQ(orbemu::LiveHandles(), 0u);
    EXPECT_EQ(orbemu::LockedHandles(), 0u);
    EXPECT_EQ(XErrorLog::count, 0);
}

}  // namespace
