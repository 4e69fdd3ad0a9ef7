// A window change reaches Xvfb only while no client holds the hardware
// lock, as on a board, whose server takes the lock before it moves a
// window's pixels: a frame copied under the lock never lands where the
// window was.  The change's stamp is written before a client can take the
// lock again, and a client that sees an event of the change finds the
// stamp at its next lock.  (The holder's own change goes on at once:
// server_lock_test.cpp.)
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "child_process.h"
#include "xserver_fixture.h"

namespace {

constexpr std::uint32_t kHolder = 7;  // a client's hardware context
constexpr int kAnswerMilliseconds = 10000;

// A client in a process of its own that takes and gives back the lock
// (lock_party.cpp); it ends with its input.
class LockParty {
public:
    explicit LockParty(std::uint32_t context) {
        Spawn(child_, {ORB_XSERVER_LOCK_PARTY, std::to_string(context)}, {emudrm::DeviceEnvironment()}, false,
              ORB_TEST_EMULATOR);
    }
    ~LockParty() {
        if (child_.in >= 0) close(std::exchange(child_.in, -1));
        child_.ReadAll();
        if (child_.pid > 0) child_.Wait();
    }
    std::string Say(const std::string &command) {
        child_.WriteLine(command);
        pollfd p{child_.out, POLLIN, 0};
        return poll(&p, 1, kAnswerMilliseconds) > 0 ? child_.ReadLine() : "no answer";
    }

private:
    Child child_;
};

class WindowChangeLockTest : public XServerTest {
protected:
    void TearDown() override {
        for (Display *d : others_) XCloseDisplay(d);
        XServerTest::TearDown();
    }
    Display *Open() {
        Display *d = XOpenDisplay(server->DisplayName().c_str());
        if (d) others_.push_back(d);
        return d;
    }
    Window DriWindow(int x, int y, int w, int h) {
        Window win = MappedWindow(x, y, w, h);
        EXPECT_FALSE(Call(Extension::Dri, minor::kDriCreateDrawable, {0, 0, std::uint32_t(win)}).empty());
        return win;
    }
    std::uint32_t TableIndex(Window w) {
        for (const auto &d : server->Drawables())
            if (d.drawable == w) return d.tableIndex;
        ADD_FAILURE() << "no DRI drawable " << w;
        return 0;
    }
    // Xvfb's place of the window, as `d` is told it.
    static int PlaceX(Display *d, Window w) {
        Window root;
        int x = -1, y;
        unsigned width, height, border, depth;
        XGetGeometry(d, w, &root, &x, &y, &width, &height, &border, &depth);
        return x;
    }
    static std::uint32_t LockWord() {
        return __atomic_load_n(static_cast<std::uint32_t *>(emudrm::SharedArea()), __ATOMIC_SEQ_CST);
    }
    template <class F>
    static bool Eventually(F done) {
        for (int wait = 0; wait < kAnswerMilliseconds && !done(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    }

    std::vector<Display *> others_;
};

TEST_F(WindowChangeLockTest, AnotherClientsChangeWaitsForTheLockAndItsStampIsWrittenBeforeTheLockIsTakenAgain) {
    const Window win = DriWindow(10, 10, 60, 40);
    const std::uint32_t stamp = Stamp(win);
    LockParty holder(kHolder);
    ASSERT_EQ(holder.Say("take"), "held");
    Display *mover = Open();
    ASSERT_TRUE(mover);
    XMoveWindow(mover, win, 50, 60);
    XFlush(mover);
    ASSERT_TRUE(Eventually([] { return (LockWord() & emudrm::kLockContended) != 0; })) << "the server waits";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time for a change that did not wait
    EXPECT_EQ(PlaceX(dpy, win), 10) << "Xvfb's window stays while the client holds the lock";
    EXPECT_EQ(Stamp(win), stamp);

    // Given back and taken again at once: the change and its stamp came first.
    ASSERT_EQ(holder.Say("release"), "released");
    ASSERT_EQ(holder.Say("take"), "held");
    const std::string seen = holder.Say("stamp " + std::to_string(TableIndex(win)));
    EXPECT_NE(seen, "stamp " + std::to_string(stamp)) << "the holder's next lock finds the new stamp";
    EXPECT_EQ(PlaceX(dpy, win), 50);
    XSync(mover, False);  // answered while the client holds the lock again
    ASSERT_EQ(holder.Say("release"), "released");
    EXPECT_EQ(lastErrorCode, 0);
}

// Xvfb sends the event as it makes the change; the stamp follows on the
// driver's thread.  With nobody holding the lock the event comes once the
// stamp is written; with the mover's own process holding it, the stamp is
// written as that process gives the lock back, before anyone else's lock.
TEST_F(WindowChangeLockTest, AClientThatSeesAChangesEventFindsItsStampAtItsNextLock) {
    const Window win = DriWindow(10, 10, 60, 40);
    Display *watcher = Open(), *mover = Open();
    ASSERT_TRUE(watcher && mover);
    XSelectInput(watcher, win, StructureNotifyMask);
    XSync(watcher, False);
    constexpr int kMoves = 200;
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "the mover's process holds the lock" : "nobody holds the lock");
        int stale = 0;
        for (int i = 0; i < kMoves; ++i) {
            const std::uint32_t before = Stamp(win);
            if (held) emudrm::TakeLock(kHolder);
            XMoveWindow(mover, win, i % 2 ? 50 : 30, 10);
            XFlush(mover);
            XEvent e;
            do XWindowEvent(watcher, win, StructureNotifyMask, &e);
            while (e.type != ConfigureNotify);
            if (held) {  // then the watcher's lock
                emudrm::ReleaseLock(kHolder);
                emudrm::TakeLock(kHolder);
            }
            if (Stamp(win) == before) ++stale;
            if (held) emudrm::ReleaseLock(kHolder);
        }
        EXPECT_EQ(stale, 0) << "of " << kMoves << " moves";
        XSync(mover, False);
    }
    EXPECT_EQ(lastErrorCode, 0);
}

// Over TCP the server knows no process of the client's: the lock's context,
// which the client made, names it as the holder, and its own change goes on
// at once rather than wait for the lock the client holds while it waits.
TEST_F(WindowChangeLockTest, AClientOverTcpHoldingTheLockWithItsOwnContextIsNotKeptWaitingByItsChange) {
    Display *tcp = XOpenDisplay(server->TcpDisplayName().c_str());
    ASSERT_TRUE(tcp);
    others_.push_back(tcp);
    Window win = 0;
    std::vector<std::uint8_t> made;
    On(tcp, [&] {
        win = DriWindow(10, 10, 60, 40);
        made = Call(Extension::Dri, minor::kDriCreateContext, {0, 0, 1, std::uint32_t(XAllocID(tcp))});
    });
    ASSERT_GE(made.size(), 12u);
    const std::uint32_t context = Field32(made, 8);
    emudrm::TakeLock(context);
    std::atomic<bool> answered{false};
    std::thread mover([&] {
        XMoveWindow(tcp, win, 50, 60);
        XSync(tcp, False);
        answered = true;
    });
    const bool inTime = Eventually([&] { return answered.load(); });
    emudrm::ReleaseLock(context);  // lets a waiting change through, so the thread ends
    mover.join();
    EXPECT_TRUE(inTime) << "the holder's change waited for the lock it holds";
    EXPECT_EQ(PlaceX(dpy, win), 50);
    EXPECT_EQ(lastErrorCode, 0);
}

// A client that reads nothing while Xvfb answers requests of its own before
// its change: neither the lock nor another client's answers wait for it.
TEST_F(WindowChangeLockTest, AStalledClientsChangeKeepsNeitherTheLockNorOtherClientsAnswers) {
    const Window win = DriWindow(10, 10, 60, 40);
    Display *stalled = Open();
    ASSERT_TRUE(stalled);
    constexpr std::uint8_t kGetImage = 73, kZPixmap = 2;
    LockDisplay(stalled);
    for (int i = 0; i < 40; ++i) {  // some megabytes of replies, never read
        auto *req = static_cast<std::uint8_t *>(_XGetRequest(stalled, kGetImage, 20));
        req[1] = kZPixmap;
        const std::uint32_t words[] = {std::uint32_t(DefaultRootWindow(stalled)), 0, 320u | 240u << 16, ~0u};
        std::memcpy(req + 4, words, sizeof words);
    }
    UnlockDisplay(stalled);
    XMoveWindow(stalled, win, 50, 60);
    XFlush(stalled);

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        emudrm::TakeLock(kHolder);
        emudrm::ReleaseLock(kHolder);
        XSync(dpy, False);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(Eventually([&] { return PlaceX(dpy, win) == 50; })) << "the change itself went on";
    EXPECT_EQ(lastErrorCode, 0);
}

}  // namespace
