// The hardware lock in the shared area's first word, between threads,
// between forked processes, against a client's own compare-and-swap, with
// the X server as another party, and given back by the device when its
// holder lets go of its file however it does.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

#include "drm_fixture.h"

namespace {

using emudrm::kLockContended;
using emudrm::kLockHeld;

constexpr std::uint32_t kServer = 1;  // the X server's context

int ServerTakesLock() {
    emudrm::TakeLock(kServer);
    return 0;
}

class HardwareLockTest : public DrmTest {
protected:
    void SetUp() override {
        DrmTest::SetUp();
        word_ = static_cast<std::uint32_t *>(emudrm::CreateSharedArea(kSharedAreaHandle));
        ASSERT_TRUE(word_);
    }

    std::uint32_t Word() const { return std::atomic_ref<std::uint32_t>(*word_).load(); }

    // A client's own fast path on the word, without the device.
    bool SwapWord(std::uint32_t from, std::uint32_t to) {
        return std::atomic_ref<std::uint32_t>(*word_).compare_exchange_strong(from, to);
    }

    bool Contended() const { return (Word() & kLockContended) != 0; }

    std::uint32_t *word_ = nullptr;
};

// A party asking for the lock on a thread of its own; it records the lock
// word as it found it once granted.
class Party {
public:
    Party(std::uint32_t *word, std::function<int()> take) : r_(std::make_shared<Result>()) {
        thread_ = std::thread([r = r_, word, take = std::move(take)] {
            int rc = take();
            r->word = std::atomic_ref<std::uint32_t>(*word).load();
            r->rc = rc;
            r->done = true;
        });
    }
    ~Party() {
        if (r_->done)
            thread_.join();
        else
            thread_.detach();  // a failed test: leave it asleep
    }
    bool Granted() const { return r_->done && r_->rc == 0; }
    bool EventuallyGranted() const {
        return Eventually([this] { return r_->done.load(); }) && r_->rc == 0;
    }
    std::uint32_t WordWhenGranted() const { return r_->word; }

private:
    struct Result {
        std::atomic<bool> done{false};
        std::atomic<int> rc{1};
        std::atomic<std::uint32_t> word{0};
    };
    std::shared_ptr<Result> r_;
    std::thread thread_;
};

TEST_F(HardwareLockTest, AWaiterBlocksMarksTheWordAndHoldsTheLockOnceReleased) {
    int a = Open(), b = Open();
    ASSERT_EQ(drmGetLock(a, 7, DRM_LOCK_READY), 0);
    EXPECT_EQ(Word(), kLockHeld | 7);

    Party waiter(word_, [b] { return drmGetLock(b, 9, DRM_LOCK_QUIESCENT); });
    ASSERT_TRUE(Eventually([&] { return emudrm::LockWaiters() == 1 && Contended(); }));
    EXPECT_FALSE(waiter.Granted());
    EXPECT_EQ(Word(), kLockHeld | kLockContended | 7);

    ASSERT_EQ(drmUnlock(a, 7), 0);
    ASSERT_TRUE(waiter.EventuallyGranted());
    EXPECT_EQ(waiter.WordWhenGranted(), kLockHeld | 9) << "nobody else waits";
    EXPECT_EQ(emudrm::LockWaiters(), 0u);
    EXPECT_EQ(drmUnlock(b, 9), 0);
    EXPECT_EQ(Word(), 0u);
}

TEST_F(HardwareLockTest, TheLockStaysContendedWhileAnotherPartyStillWaits) {
    struct Client {
        int fd;
        std::uint32_t context;
    } clients[] = {{Open(), 2}, {Open(), 3}};
    emudrm::TakeLock(kServer);
    Party first(word_, [c = clients[0]] { return drmGetLock(c.fd, c.context, DRM_LOCK_READY); });
    Party second(word_, [c = clients[1]] { return drmGetLock(c.fd, c.context, DRM_LOCK_READY); });
    ASSERT_TRUE(Eventually([] { return emudrm::LockWaiters() == 2; }));

    emudrm::ReleaseLock(kServer);
    ASSERT_TRUE(Eventually([&] { return first.Granted() || second.Granted(); }));
    bool firstWon = first.Granted();
    const Party &winner = firstWon ? first : second, &loser = firstWon ? second : first;
    const Client &w = clients[firstWon ? 0 : 1], &l = clients[firstWon ? 1 : 0];
    // Both waiters woke; the one that lost the race marks the word again
    // when it goes back to waiting, if it was not counted at the grant.
    EXPECT_EQ(winner.WordWhenGranted() & ~kLockContended, kLockHeld | w.context);
    ASSERT_TRUE(Eventually([&] { return Contended() && emudrm::LockWaiters() == 1; }));
    EXPECT_FALSE(loser.Granted());

    ASSERT_EQ(drmUnlock(w.fd, w.context), 0);
    ASSERT_TRUE(loser.EventuallyGranted());
    EXPECT_EQ(loser.WordWhenGranted() & ~kLockContended, kLockHeld | l.context);
    EXPECT_EQ(drmUnlock(l.fd, l.context), 0);
}

bool Readable(int fd, int milliseconds) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, milliseconds) == 1;
}

TEST_F(HardwareLockTest, AForkedProcessWaitsForTheLockItsParentHolds) {
    int fd = Open();
    ASSERT_EQ(drmGetLock(fd, 4, DRM_LOCK_READY), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipeFds[0]);
        int rc = drmGetLock(fd, 6, DRM_LOCK_READY);
        std::uint32_t seen = Word();
        bool told = write(pipeFds[1], &seen, sizeof seen) == sizeof seen;
        _exit(rc == 0 && told && drmUnlock(fd, 6) == 0 ? 0 : 1);
    }
    Child child(pid);
    close(pipeFds[1]);

    ASSERT_TRUE(Eventually([] { return emudrm::LockWaiters() == 1; })) << "the child waits";
    EXPECT_EQ(Word(), kLockHeld | kLockContended | 4);
    EXPECT_FALSE(Readable(pipeFds[0], 0)) << "the child got the lock the parent holds";

    ASSERT_EQ(drmUnlock(fd, 4), 0);
    ASSERT_TRUE(Readable(pipeFds[0], 10000));
    std::uint32_t seen = 0;
    ASSERT_EQ(read(pipeFds[0], &seen, sizeof seen), ssize_t(sizeof seen));
    EXPECT_EQ(seen, kLockHeld | 6);
    EXPECT_TRUE(child.ExitsWith(0));
    EXPECT_EQ(Word(), 0u) << "released by the child";
    close(pipeFds[0]);
}

TEST_F(HardwareLockTest, AClientsOwnCompareAndSwapWorksAlongsideTheDevice) {
    constexpr std::uint32_t kClient = 3;
    int fd = Open();
    EXPECT_FALSE(SwapWord(kClient, kClient | kLockHeld)) << "the word starts at the kernel's context";
    ASSERT_EQ(drmGetLock(fd, kClient, DRM_LOCK_READY), 0);
    EXPECT_TRUE(SwapWord(kClient | kLockHeld, kClient));
    EXPECT_TRUE(SwapWord(kClient, kClient | kLockHeld)) << "the client took it back by itself";

    Party server(word_, ServerTakesLock);
    ASSERT_TRUE(Eventually([&] { return Contended(); }));
    EXPECT_FALSE(server.Granted());
    EXPECT_FALSE(SwapWord(kClient | kLockHeld, kClient)) << "contention sends the client to the device";
    ASSERT_EQ(drmUnlock(fd, kClient), 0);
    ASSERT_TRUE(server.EventuallyGranted());
    EXPECT_EQ(server.WordWhenGranted(), kLockHeld | kServer);
    EXPECT_FALSE(SwapWord(kClient, kClient | kLockHeld));

    emudrm::ReleaseLock(kServer);
    EXPECT_EQ(Word(), 0u);
    auto calls = emudrm::Calls();
    EXPECT_EQ(calls.getLock, 1u);
    EXPECT_EQ(calls.unlock, 1u);
}

TEST_F(HardwareLockTest, TheServerWaitsForAClientAndAClientForTheServer) {
    int fd = Open();
    ASSERT_EQ(drmGetLock(fd, 2, DRM_LOCK_READY), 0);
    {
        Party server(word_, ServerTakesLock);
        ASSERT_TRUE(Eventually([&] { return Contended(); }));
        emudrm::ReleaseLock(kServer);  // not the server's to give back
        EXPECT_EQ(Word(), kLockHeld | kLockContended | 2);
        EXPECT_FALSE(server.Granted());
        ASSERT_EQ(drmUnlock(fd, 2), 0);
        ASSERT_TRUE(server.EventuallyGranted());
        EXPECT_EQ(Word(), kLockHeld | kServer);
    }
    Party client(word_, [fd] { return drmGetLock(fd, 2, DRM_LOCK_READY); });
    ASSERT_TRUE(Eventually([&] { return Contended(); }));
    EXPECT_FALSE(client.Granted());
    emudrm::ReleaseLock(kServer);
    ASSERT_TRUE(client.EventuallyGranted());
    EXPECT_EQ(client.WordWhenGranted(), kLockHeld | 2);
}

TEST_F(HardwareLockTest, AReleaseHandsTheLockToTheNextHolderAheadOfEveryOtherParty) {
    EXPECT_EQ(emudrm::QueueForLock(kServer), emudrm::Turn::Held) << "a free lock is taken at once";
    EXPECT_EQ(Word(), kLockHeld | kServer);
    emudrm::ReleaseLock(kServer);

    int a = Open(), b = Open();
    ASSERT_EQ(drmGetLock(a, 7, DRM_LOCK_READY), 0);
    EXPECT_EQ(emudrm::QueueForLock(kServer), emudrm::Turn::Next) << "without waiting";
    EXPECT_EQ(Word(), kLockHeld | kLockContended | 7) << "marked, so that the release comes to the device";
    EXPECT_TRUE(emudrm::WaitsAsNextHolder(kServer));
    std::thread([] { EXPECT_EQ(emudrm::QueueForLock(kServer + 1), emudrm::Turn::NotQueued); }).join();
    Party other(word_, [b] { return drmGetLock(b, 9, DRM_LOCK_READY); });
    ASSERT_TRUE(Eventually([] { return emudrm::LockWaiters() == 1; }));

    EXPECT_FALSE(SwapWord(kLockHeld | 7, 7)) << "the holder's own release fails and goes to the device";
    ASSERT_EQ(drmUnlock(a, 7), 0);
    EXPECT_EQ(Word() & ~kLockContended, kLockHeld | kServer) << "handed over, never free";
    EXPECT_FALSE(emudrm::WaitsAsNextHolder(kServer));
    EXPECT_FALSE(SwapWord(7, kLockHeld | 7)) << "the last holder's fast path fails";
    emudrm::AwaitLock(kServer);
    EXPECT_FALSE(other.Granted());

    emudrm::ReleaseLock(kServer);
    ASSERT_TRUE(other.EventuallyGranted());
    EXPECT_EQ(other.WordWhenGranted(), kLockHeld | 9);
    EXPECT_EQ(drmUnlock(b, 9), 0);
    EXPECT_EQ(emudrm::QueueForLock(kServer), emudrm::Turn::Held) << "the place is free again";
    emudrm::ReleaseLock(kServer);
}

TEST_F(HardwareLockTest, TheNextHolderGetsTheLockOfAHolderThatDies) {
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {  // one thread only: qemu-arm could not start another here
        int own = drmOpen(nullptr, kBusId);
        if (own < 0 || drmGetLock(own, 6, DRM_LOCK_READY) != 0 || write(held[1], "h", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    Child child(pid);
    char h = 0;
    ASSERT_EQ(read(held[0], &h, 1), 1);
    Party server(word_, [] {
        if (emudrm::QueueForLock(kServer) != emudrm::Turn::Next) return 1;
        emudrm::AwaitLock(kServer);
        return 0;
    });
    ASSERT_TRUE(Eventually([] { return emudrm::WaitsAsNextHolder(kServer); }));
    kill(pid, SIGKILL);
    ASSERT_TRUE(server.EventuallyGranted());
    EXPECT_EQ(server.WordWhenGranted() & ~kLockContended, kLockHeld | kServer);
    emudrm::ReleaseLock(kServer);
    EXPECT_EQ(Word(), 0u);
    close(held[0]);
    close(held[1]);
}

TEST_F(HardwareLockTest, ClosingTheHoldersDescriptorGivesTheLockBack) {
    int holder = Open(), other = Open();
    ASSERT_EQ(drmGetLock(holder, 2, DRM_LOCK_READY), 0);
    Party server(word_, ServerTakesLock);
    ASSERT_TRUE(Eventually([&] { return Contended(); }));
    ASSERT_EQ(drmClose(other), 0);
    EXPECT_FALSE(server.Granted()) << "another descriptor's close changes nothing";
    ASSERT_EQ(drmClose(holder), 0);
    ASSERT_TRUE(server.EventuallyGranted());
    EXPECT_EQ(Word(), kLockHeld | kServer);
}

// A forked holder lets go of the lock in one of the ways a process can;
// the parent waits for the lock meanwhile.
TEST_F(HardwareLockTest, TheLockComesBackWhenItsHolderInAnotherProcessLetsGoOfItsFile) {
    enum class LetGo { Killed, DrmClose, CloseBehindTheDevice, ExitsHoldingIt };
    struct Case {
        const char *how;
        LetGo letGo;
    } cases[] = {
        {"killed with SIGKILL", LetGo::Killed},
        {"drmClose", LetGo::DrmClose},
        {"close without drmClose", LetGo::CloseBehindTheDevice},
        {"exits without giving it back", LetGo::ExitsHoldingIt},
    };
    constexpr std::uint32_t kHolder = 6, kParent = 4;
    int fd = Open();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        int toChild[2], fromChild[2];
        ASSERT_EQ(pipe(toChild), 0);
        ASSERT_EQ(pipe(fromChild), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {  // one thread only: qemu-arm could not start another here
            int own = drmOpen(nullptr, kBusId);
            char go = 0;
            bool ok = own >= 0 && drmGetLock(own, kHolder, DRM_LOCK_READY) == 0 && write(fromChild[1], "h", 1) == 1 &&
                      read(toChild[0], &go, 1) == 1;
            if (!ok) _exit(1);
            if (c.letGo == LetGo::ExitsHoldingIt) _exit(0);
            if (c.letGo == LetGo::DrmClose) drmClose(own);
            if (c.letGo == LetGo::CloseBehindTheDevice) close(own);
            pause();  // alive, file closed, until the test ends it
            _exit(0);
        }
        Child child(pid);
        close(toChild[0]);
        close(fromChild[1]);
        char holding = 0;
        ASSERT_EQ(read(fromChild[0], &holding, 1), 1) << "the child took the lock";
        EXPECT_EQ(Word(), kLockHeld | kHolder);

        Party parent(word_, [fd] { return drmGetLock(fd, kParent, DRM_LOCK_READY); });
        ASSERT_TRUE(Eventually([] { return emudrm::LockWaiters() == 1; }));
        if (c.letGo == LetGo::Killed)
            kill(pid, SIGKILL);
        else
            ASSERT_EQ(write(toChild[1], "g", 1), 1);
        ASSERT_TRUE(parent.EventuallyGranted());
        EXPECT_EQ(parent.WordWhenGranted(), kLockHeld | kParent) << "nobody else waits";
        EXPECT_EQ(emudrm::LockWaiters(), 0u);
        EXPECT_EQ(drmUnlock(fd, kParent), 0);
        EXPECT_EQ(Word(), 0u);
        close(toChild[1]);
        close(fromChild[0]);
    }
}

// A forked holder of the lock for `context`, through a file of the device
// `busId` of its own, after it took and gave back the lock for the `before`
// contexts after it; killed with the test at the latest.
class ForkedHolder {
public:
    ForkedHolder(const char *busId, std::uint32_t context, std::uint32_t before) {
        int held[2];
        if (pipe(held) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {  // one thread only: qemu-arm could not start another here
            int own = drmOpen(nullptr, busId);
            for (std::uint32_t c = context + 1; own >= 0 && c <= context + before; ++c)
                if (drmGetLock(own, c, DRM_LOCK_READY) != 0 || drmUnlock(own, c) != 0) _exit(1);
            if (own < 0 || drmGetLock(own, context, DRM_LOCK_READY) != 0 || write(held[1], "h", 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        child_ = std::make_unique<Child>(pid_);
        char h = 0;
        holding_ = pid_ > 0 && read(held[0], &h, 1) == 1;
        close(held[0]);
        close(held[1]);
    }
    bool Holding() const { return holding_; }
    void Kill() { kill(pid_, SIGKILL); }

private:
    pid_t pid_ = -1;
    std::unique_ptr<Child> child_;
    bool holding_ = false;
};

constexpr std::uint32_t kManyContexts = 300;  // more than any table of the device's first size

// A long-lived client that makes ever new contexts, none destroyed, is
// granted the lock for each of them however many there are, at once; and
// no grant is lost on the way, so the death of any holder still frees the
// lock.
TEST_F(HardwareLockTest, EveryLiveContextIsGrantedTheLockAndNoHolderIsLost) {
    int fd = Open();
    for (std::uint32_t c = 200; c < 200 + kManyContexts; ++c) {
        ASSERT_EQ(drmGetLock(fd, c, DRM_LOCK_READY), 0) << c;
        ASSERT_EQ(drmUnlock(fd, c), 0);
    }
    ForkedHolder late(kBusId, 100, 10);  // in a process of its own, among the last grants
    ASSERT_TRUE(late.Holding());
    Party server(word_, ServerTakesLock);
    ASSERT_TRUE(Eventually([] { return emudrm::LockWaiters() == 1; }));
    late.Kill();
    ASSERT_TRUE(server.EventuallyGranted()) << "the holder was still known";
    emudrm::ReleaseLock(kServer);
    for (std::uint32_t c = 200; c < 200 + kManyContexts; c += 50) {
        EXPECT_EQ(drmGetLock(fd, c, DRM_LOCK_READY), 0) << c;
        EXPECT_EQ(drmUnlock(fd, c), 0);
    }
}

// A grant goes when the X server destroys its context, but a holder that
// still holds the lock stays known until it gives it back.
TEST_F(HardwareLockTest, ADestroyedContextsGrantGoesOnceTheLockIsGivenBack) {
    int fd = Open();
    for (std::uint32_t c = 200; c < 200 + kManyContexts; ++c) {
        ASSERT_EQ(drmGetLock(fd, c, DRM_LOCK_READY), 0) << c;
        ASSERT_EQ(drmUnlock(fd, c), 0);
        emudrm::DestroyContext(c);
    }

    ForkedHolder holder(kBusId, 100, 0);
    ASSERT_TRUE(holder.Holding());
    emudrm::DestroyContext(100);
    // Parties that try for the lock while it is held fill every other entry.
    for (std::uint32_t c = 400; c < 400 + 64; ++c) EXPECT_FALSE(emudrm::TryTakeLock(c));
    holder.Kill();
    EXPECT_TRUE(Eventually([] { return emudrm::TryTakeLock(400); })) << "the dead holder was still known";
    emudrm::ReleaseLock(400);
    EXPECT_EQ(Word(), 0u);
}

// Waiters killed while they wait give their places back: a lone holder's
// word does not read contended, and its release needs no device.
TEST_F(HardwareLockTest, WaitersKilledWhileWaitingLeaveNoCountBehind) {
    constexpr int kWaiters = 5;
    int fd = Open();
    ASSERT_EQ(drmGetLock(fd, 4, DRM_LOCK_READY), 0);
    std::vector<std::unique_ptr<Child>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {  // one thread only: qemu-arm could not start another here
            int own = drmOpen(nullptr, kBusId);
            _exit(own >= 0 && drmGetLock(own, std::uint32_t(10 + i), DRM_LOCK_READY) == 0 ? 0 : 1);
        }
        waiters.push_back(std::make_unique<Child>(pid));
    }
    ASSERT_TRUE(Eventually([] { return emudrm::LockWaiters() == kWaiters; }));
    waiters.clear();  // killed while they wait
    EXPECT_EQ(emudrm::LockWaiters(), 0u);

    ASSERT_EQ(drmUnlock(fd, 4), 0);
    ASSERT_EQ(drmGetLock(fd, 4, DRM_LOCK_READY), 0);
    EXPECT_EQ(Word(), kLockHeld | 4) << "not contended";
    EXPECT_TRUE(SwapWord(kLockHeld | 4, 4));
}

TEST_F(HardwareLockTest, RequestsTheLockCannotGrantAreRefusedAndLeaveTheWord) {
    int fd = Open(), closed = Open();
    ASSERT_EQ(drmClose(closed), 0);
    struct Case {
        const char *what;
        std::uint32_t holder;  // 0: free
        bool unlock;
        int fd;
        std::uint32_t context;
        int result;
    } cases[] = {
        {"unlock of a free lock", 0, true, fd, 2, -EINVAL},
        {"unlock by another context", 2, true, fd, 3, -EINVAL},
        {"unlock of the kernel's context", 2, true, fd, 0, -EINVAL},
        {"unlock through a closed descriptor", 2, true, closed, 2, -EBADF},
        {"lock for the kernel's context", 0, false, fd, 0, -EINVAL},
        {"lock for a context with lock bits", 0, false, fd, kLockHeld | 2, -EINVAL},
        {"lock through a closed descriptor", 0, false, closed, 2, -EBADF},
        {"lock its holder holds already", 2, false, fd, 2, -EDEADLK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.holder) emudrm::TakeLock(c.holder);
        std::uint32_t before = Word();
        int rc = c.unlock ? drmUnlock(c.fd, c.context) : drmGetLock(c.fd, c.context, DRM_LOCK_READY);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(Word(), before);
        if (c.holder) emudrm::ReleaseLock(c.holder);
        EXPECT_EQ(Word(), 0u);
    }

    emudrm::Reset();
    emudrm::SetBusId(kBusId);
    fd = Open();
    EXPECT_EQ(drmGetLock(fd, 2, DRM_LOCK_READY), -EINVAL) << "no shared area, no lock";
}

}  // namespace
