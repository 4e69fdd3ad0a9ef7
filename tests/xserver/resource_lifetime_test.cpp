// What the emulated X driver keeps lives as long as the X server keeps it:
// a pixmap's or window's video memory until Xvfb frees the drawable, a
// client's contexts and DRI drawables until its connection closes; and the
// request log keeps only the recent requests.
#include <functional>

#include "process_facts.h"
#include "xserver_fixture.h"

namespace {

class ResourceLifetimeTest : public XServerTest {
protected:
    // The drawable's node, as zelext reports it (0: none).
    std::uint32_t NodeOf(Drawable d) {
        auto info = ZelInfo(d);
        // The field takes bytes 36 to 39, so a shorter or empty answer counts as no node.
        return info.size() >= 40 ? Field32(info, 36) : 0;
    }
    // A pixmap given video memory as a back buffer is: flagged, then described.
    std::uint32_t NodePixmap(Pixmap p) {
        // The flag request is not waited for: one connection's requests are handled in order, so
        // the description that follows already sees it.
        Send(Extension::Zelext, minor::kZelDrawableSetFlag, {0, 0, std::uint32_t(p), 1});
        return NodeOf(p);
    }
    static bool NameAlive(std::uint32_t name) { return !orbemu::VideoMemoryBytes(name).empty(); }
};

TEST_F(ResourceLifetimeTest, MemoryGoesWhenXvfbFreesThePixmapOrDestroysTheWindow) {
    struct Case {
        const char *how;
        bool window;
        // Each way gets only the drawable, so those that act on the parent look it up with
        // XQueryTree.
        std::function<void(Drawable)> free;
    } cases[] = {
        {"FreePixmap", false, [&](Drawable d) { XFreePixmap(dpy, d); }},
        {"DestroyWindow", true, [&](Drawable d) { XDestroyWindow(dpy, d); }},
        {"its parent destroyed", true, [&](Drawable d) {
             Window root, parent, *children = nullptr;
             unsigned n = 0;
             XQueryTree(dpy, d, &root, &parent, &children, &n);
             XFree(children);
             XDestroyWindow(dpy, parent);
         }},
        {"DestroySubwindows of its parent", true, [&](Drawable d) {
             Window root, parent, *children = nullptr;
             unsigned n = 0;
             XQueryTree(dpy, d, &root, &parent, &children, &n);
             XFree(children);
             // Unlike the case before, the parent itself survives, so the memory has to go with
             // the child alone.
             XDestroySubwindows(dpy, parent);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        // Three levels, so that the middle window can be destroyed with its child while the top
        // one stays for the clean-up below.
        Window top = MappedWindow(0, 0, 100, 100);
        Window parent = XCreateSimpleWindow(dpy, top, 0, 0, 50, 50, 0, 0, 0);
        XMapWindow(dpy, parent);
        Drawable d = c.window ? XCreateSimpleWindow(dpy, parent, 5, 5, 20, 20, 0, 0, 0)
                              : XCreatePixmap(dpy, parent, 20, 20, 24);
        if (c.window) XMapWindow(dpy, d);
        // A window is given its node by being described, while a pixmap is flagged first.
        std::uint32_t name = c.window ? NodeOf(d) : NodePixmap(d);
        ASSERT_NE(name, 0u);
        // Without this, a name that never had memory would pass the check after the free.
        ASSERT_TRUE(NameAlive(name));
        c.free(d);
        // Freeing has no reply; the round trip makes sure it has been carried out before the
        // memory is looked up.
        XSync(dpy, False);
        EXPECT_FALSE(NameAlive(name));
        EXPECT_FALSE(server->Zel(std::uint32_t(d)));
        // Takes along the parent where the case left it standing; the final error check shows that
        // nothing was destroyed twice.
        XDestroyWindow(dpy, top);
    }
    XSync(dpy, False);
    EXPECT_EQ(lastErrorCode, 0);
}

TEST_F(ResourceLifetimeTest, AClosedConnectionsContextsDrawablesAndMemoryAreForgotten) {
    Display *other = XOpenDisplay(server->DisplayName().c_str());
    ASSERT_TRUE(other);
    const std::uint32_t context = std::uint32_t(XAllocID(other));
    std::uint32_t pixmapNode = 0, windowNode = 0;
    // Nothing made in here is destroyed explicitly, so only the closing of the connection can
    // release it.
    On(other, [&] {
        Window win = MappedWindow(0, 0, 50, 50);
        EXPECT_FALSE(Call(Extension::Dri, minor::kDriCreateDrawable, {0, 0, std::uint32_t(win)}).empty());
        EXPECT_FALSE(Call(Extension::Dri, minor::kDriCreateContext, {0, 0, 1, context}).empty());
        pixmapNode = NodePixmap(XCreatePixmap(dpy, win, 16, 16, 24));
        windowNode = NodeOf(win);
    });
    // Exactly one of each, so the empty lists after the close mean that these two went.
    ASSERT_EQ(server->Contexts().size(), 1u);
    ASSERT_EQ(server->Drawables().size(), 1u);
    ASSERT_TRUE(NameAlive(pixmapNode));
    ASSERT_TRUE(NameAlive(windowNode));

    XCloseDisplay(other);
    XSync(dpy, False);  // the proxy has seen the connection close
    EXPECT_TRUE(server->Contexts().empty());
    EXPECT_TRUE(server->Drawables().empty());
    EXPECT_FALSE(NameAlive(pixmapNode));
    EXPECT_FALSE(NameAlive(windowNode));

    // A later client may use the same ids.
    Display *later = XOpenDisplay(server->DisplayName().c_str());
    ASSERT_TRUE(later);
    // A context left over from the closed connection would still hold this id when it is asked for
    // again.
    On(later, [&] { EXPECT_FALSE(Call(Extension::Dri, minor::kDriCreateContext, {0, 0, 1, context}).empty()); });
    XCloseDisplay(later);
    EXPECT_EQ(lastErrorCode, 0);
}

// Two descriptors a cycle would run a long-lived program out of them.
TEST_F(ResourceLifetimeTest, ChurnOfPixmapsAndWindowsLeavesTheOpenDescriptorsFlat) {
    Window parent = MappedWindow(0, 0, 100, 100);
    // Everything a cycle makes it also releases, the DRI drawable before its window; the parent is
    // made once, outside the count.
    auto cycle = [&] {
        Pixmap p = XCreatePixmap(dpy, parent, 32, 32, 24);
        NodePixmap(p);
        XFreePixmap(dpy, p);
        Window w = XCreateSimpleWindow(dpy, parent, 0, 0, 30, 30, 0, 0, 0);
        XMapWindow(dpy, w);
        Call(Extension::Dri, minor::kDriCreateDrawable, {0, 0, std::uint32_t(w)});
        NodeOf(w);
        XUnmapWindow(dpy, w);
        Send(Extension::Dri, minor::kDriDestroyDrawable, {0, 0, std::uint32_t(w)});
        XDestroyWindow(dpy, w);
    };
    // One cycle before the first count, so that descriptors opened once and then kept are not
    // taken for a leak.
    cycle();
    XSync(dpy, False);
    // Counted after a round trip, as is the second count, so that no release is still under way.
    const std::size_t before = OpenDescriptors();
    // One descriptor lost a cycle would show as 500 more, far from any chance difference.
    for (int i = 0; i < 500; ++i) cycle();
    XSync(dpy, False);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_TRUE(server->Drawables().empty());
    EXPECT_EQ(lastErrorCode, 0);
}

TEST_F(ResourceLifetimeTest, TheRequestLogKeepsTheMostRecentRequests) {
    // Ten more than the log holds, so requests 0 to 9 have to drop out and number 10 becomes the
    // oldest.
    const std::uint32_t total = emux::XServer::kRequestsKept + 10;
    // The last word numbers the request, and is read back below from byte 12 of the logged bytes
    // to tell which ones were kept.
    for (std::uint32_t i = 0; i < total; ++i) Send(Extension::Zelext, minor::kZelDrawableSetFlag, {0, 0, 0, i});
    XSync(dpy, False);
    auto log = server->Requests();
    ASSERT_EQ(log.size(), emux::XServer::kRequestsKept);
    EXPECT_EQ(Field32(log.front().bytes, 12), 10u) << "the oldest kept";
    EXPECT_EQ(Field32(log.back().bytes, 12), total - 1) << "the latest";
}

}  // namespace
