// Video memory on the screen when more than one connection is involved:
// copies from a node pixmap by several clients, and the repainting of a
// composited window's uncovered parts.
#include <gtest/gtest.h>

#include "managed_windows.h"  // after gtest (Xlib's None), before Xlib's min and max
#include "xserver_fixture.h"

namespace {

// Pixmaps whose pixels Xvfb keeps, each with a node of its own beside them
// (as without MIT-SHM 1.2): a copy from one is drawn from its node.
class NodeBesidePixmapTest : public XServerTest {
protected:
    static void SetUpTestSuite() {
        emux::Config config;
        config.screens = {{320, 240, 24}};
        config.pixmapsInVideoMemory = false;
        server = new emux::XServer(config);
    }
};

// A connection's copy held up in Xvfb by another's grab is still drawn from
// the node after the pixmap's owner copied from it and freed it: the
// segment goes only once every connection that drew from it is done.
TEST_F(NodeBesidePixmapTest, ACopyHeldUpInXvfbStillDrawsFromAPixmapFreedMeanwhile) {
    Window win = MappedWindow(0, 0, 160, 60);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    Pixmap back = XCreatePixmap(dpy, win, 64, 32, 24);
    Send(Extension::Zelext, minor::kZelDrawableSetFlag, {0, 0, std::uint32_t(back), 1});
    ASSERT_FALSE(ZelInfo(back).empty());
    auto zel = server->Zel(std::uint32_t(back));
    ASSERT_TRUE(zel);
    ASSERT_NO_FATAL_FAILURE(WriteNode(*zel, 0, 0, 64, 32));

    Display *other = XOpenDisplay(server->DisplayName().c_str());
    ASSERT_TRUE(other);
    GC otherGc = XCreateGC(other, win, 0, nullptr);
    XSync(other, False);

    XGrabServer(dpy);
    XSync(dpy, False);
    const auto before = server->TrafficCounts().requests;
    XCopyArea(other, back, win, otherGc, 0, 0, 64, 32, 80, 0);  // waits in Xvfb for the ungrab
    XFlush(other);
    EXPECT_TRUE(emux::Eventually([&] { return server->TrafficCounts().requests > before; }));
    XCopyArea(dpy, back, win, gc, 0, 0, 64, 32, 0, 0);
    XFreePixmap(dpy, back);
    XSync(dpy, False);
    XUngrabServer(dpy);
    XSync(dpy, False);
    XSync(other, False);
    EXPECT_EQ(lastErrorCode, 0) << "request " << lastErrorRequest;

    for (int at : {0, 80}) {
        SCOPED_TRACE(at);
        auto shown = Pixels(win, at, 0, 64, 32);
        ASSERT_EQ(shown.size(), 64u * 32);
        for (int r = 0; r < 32; ++r)
            for (int c = 0; c < 64; ++c) ASSERT_EQ(shown[std::size_t(r) * 64 + c], Pattern(c, r)) << c << "," << r;
    }
    XFreeGC(other, otherGc);
    XCloseDisplay(other);
    XFreeGC(dpy, gc);
}

}  // namespace
