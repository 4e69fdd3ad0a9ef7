// The emulated X driver changes the shared area as a real server does:
// under the hardware lock, with its own context, given back at once; and it
// goes on serving while another party holds the lock.
#include <xf86drm.h>

#include <functional>

#include "xserver_fixture.h"

namespace {

constexpr std::uint32_t kClient = 7;  // a client's hardware context
constexpr std::uint32_t kHeld = emudrm::kLockHeld, kContended = emudrm::kLockContended;

class ServerLockTest : public XServerTest {
protected:
    std::uint32_t LockWord() {
        return __atomic_load_n(static_cast<std::uint32_t *>(emudrm::SharedArea()), __ATOMIC_SEQ_CST);
    }
    // The client takes the lock and gives it back through the fast path: the
    // word keeps its context, so that its next compare-and-swap succeeds as
    // long as nobody else took the lock meanwhile.
    void ClientLocksAndUnlocksFast() {
        emudrm::TakeLock(kClient);
        std::uint32_t held = kClient | kHeld;
        ASSERT_TRUE(__atomic_compare_exchange_n(static_cast<std::uint32_t *>(emudrm::SharedArea()), &held, kClient,
                                                false, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
    }
    Window DriWindow(int x, int y, int w, int h) {
        Window win = MappedWindow(x, y, w, h);
        EXPECT_FALSE(Call(Extension::Dri, minor::kDriCreateDrawable, {0, 0, std::uint32_t(win)}).empty());
        return win;
    }
};

TEST_F(ServerLockTest, EveryStampChangeTakesAndGivesBackTheLockSoTheClientsFastPathFails) {
    Window win = DriWindow(10, 10, 60, 40);
    struct Case {
        const char *change;
        std::function<void()> make;
    } cases[] = {
        {"the window moves", [&] { XMoveWindow(dpy, win, 30, 20); }},
        {"the window is resized", [&] { XResizeWindow(dpy, win, 80, 50); }},
        {"a window is mapped over it", [&] { MappedWindow(40, 30, 20, 20); }},
        {"the window is raised", [&] { XRaiseWindow(dpy, win); }},
        {"the server bumps the stamp", [&] { server->BumpStamp(std::uint32_t(win)); }},
        {"its clip list is set", [&] { server->SetClipRects(std::uint32_t(win), std::vector<drm_clip_rect_t>{}); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.change);
        ASSERT_NO_FATAL_FAILURE(ClientLocksAndUnlocksFast());
        std::uint32_t stamp = Stamp(win);
        c.make();
        XSync(dpy, False);
        EXPECT_NE(Stamp(win), stamp);
        EXPECT_NE(LockWord(), kClient) << "the client's next compare-and-swap fails and it looks at the stamps";
        EXPECT_EQ(LockWord() & kHeld, 0u) << "given back";
    }

    // A new DRI drawable's entry of the table is written under the lock too.
    ASSERT_NO_FATAL_FAILURE(ClientLocksAndUnlocksFast());
    DriWindow(100, 100, 10, 10);
    EXPECT_NE(LockWord(), kClient);
    EXPECT_EQ(lastErrorCode, 0);
}

// A generic swap holds the lock while its CopyArea and other X requests
// arrive; the server waits for the lock only with its change, and the test
// thread, which holds the lock and waits for replies, would hang otherwise.
// The change it acknowledged is written before any client's next lock.
TEST_F(ServerLockTest, WhileAClientHoldsTheLockTheServerAnswersAndItsChangeFollowsTheRelease) {
    Window win = DriWindow(10, 10, 60, 40);
    std::uint32_t stamp = Stamp(win);
    emudrm::TakeLock(kClient);
    XMoveWindow(dpy, win, 50, 60);
    XSync(dpy, False);
    server->BumpStamp(std::uint32_t(win));
    EXPECT_EQ(Stamp(win), stamp) << "not while the client holds the lock";
    EXPECT_EQ(LockWord() & ~kContended, kClient | kHeld);

    // Other requests are answered meanwhile, the moved window's among them.
    auto info = DriInfo(win);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info[16] | info[17] << 8, 50) << "drawableX";
    EXPECT_FALSE(Call(Extension::Dri, minor::kDriQueryVersion, {0}).empty());

    emudrm::ReleaseLock(kClient);
    emudrm::TakeLock(kClient);
    EXPECT_NE(Stamp(win), stamp) << "the release handed the lock to the server, which wrote the stamp first";
    emudrm::ReleaseLock(kClient);
    XSync(dpy, False);
    EXPECT_EQ(LockWord() & kHeld, 0u);
    EXPECT_EQ(emudrm::LockWaiters(), 0u);
    EXPECT_EQ(lastErrorCode, 0);
}

// The server tells the device when a context goes, by request or with its
// client's connection, as a server tells the kernel: ever new contexts never
// fill the device's table of lock grants.
TEST_F(ServerLockTest, ContextsTheServerDestroysGiveBackTheirLockGrants) {
    int fd = drmOpen(nullptr, server->Screen(0).busId.c_str());
    ASSERT_GE(fd, 0);
    for (bool byRequest : {true, false}) {
        SCOPED_TRACE(byRequest ? "DestroyContext" : "the connection closes");
        Display *client = nullptr;
        for (int round = 0; round < 3; ++round) {
            if (!client) client = XOpenDisplay(server->DisplayName().c_str());
            ASSERT_TRUE(client);
            On(client, [&] {
                for (int i = 0; i < 40; ++i) {
                    const auto id = std::uint32_t(XAllocID(dpy));
                    auto reply = Call(Extension::Dri, minor::kDriCreateContext, {0, 0, 1, id});
                    ASSERT_FALSE(reply.empty());
                    const std::uint32_t hw = Field32(reply, 8);
                    ASSERT_EQ(drmGetLock(fd, hw, DRM_LOCK_READY), 0) << "round " << round << ", context " << i;
                    ASSERT_EQ(drmUnlock(fd, hw), 0);
                    if (byRequest) Send(Extension::Dri, minor::kDriDestroyContext, {0, 0, id});
                }
                XSync(dpy, False);
            });
            if (byRequest) continue;
            XCloseDisplay(client);
            client = nullptr;
            XSync(dpy, False);  // the proxy has seen the connection close
        }
        if (client) XCloseDisplay(client);
        XSync(dpy, False);
        EXPECT_TRUE(server->Contexts().empty());
    }
    drmClose(fd);
    EXPECT_EQ(lastErrorCode, 0);
}

}  // namespace
