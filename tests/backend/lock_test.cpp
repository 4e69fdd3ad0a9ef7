// Record lookups, and the hardware and drawable locks on the emulated DRM
// device's shared area: the lock words, the emulated kernel's call counts,
// and exclusion between threads, processes and the X server.
#include "emulated_platform.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <xf86drm.h>

#include "kw_hal_user_dri.h"

namespace {

TEST(RecordLookup, FindsTheNewestRecordForAKey) {
    __DRIDisplay display{};
    __DRIcontextPriv a{}, b{};
    a.eglContext = reinterpret_cast<kwtPOINTER>(0xa);
    b.eglContext = reinterpret_cast<kwtPOINTER>(0xb);
    __DRIdrawablePriv older{}, newer{}, other{};
    older.drawable = newer.drawable = 100;
    other.drawable = 200;

    EXPECT_EQ(_FindContext(&display, a.eglContext), nullptr) << "empty list";
    EXPECT_EQ(_FindDrawable(&display, 100), nullptr);

    // Registered A then B: the list reads B, A.
    a.next = nullptr, b.next = &a, display.contextStack = &b;
    other.next = nullptr, older.next = &other, newer.next = &older, display.drawableStack = &newer;
    struct Case {
        const char *what;
        bool context;
        std::uintptr_t key;
        const void *found;
    } cases[] = {
        {"first registered", true, 0xa, &a},      {"last registered", true, 0xb, &b},
        {"unknown context", true, 0xc, nullptr},  {"shadowed by a newer record", false, 100, &newer},
        {"another window", false, 200, &other},  {"unknown window", false, 300, nullptr},
    };
    for (const auto &c : cases) {
        const void *found = c.context ? static_cast<const void *>(_FindContext(&display, reinterpret_cast<kwtPOINTER>(c.key)))
                                      : static_cast<const void *>(_FindDrawable(&display, c.key));
        EXPECT_EQ(found, c.found) << c.what;
    }
    newer.next = nullptr, display.drawableStack = &older;  // the newer one removed
    EXPECT_EQ(_FindDrawable(&display, 100), &older);
}

constexpr std::uint32_t kSharedAreaHandle = 0x00e00000u;
constexpr unsigned kHeld = 0x80000000u, kContended = 0x40000000u;

class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        orbemu::Reset();
        emudrm::Reset();
        emudrm::SetBusId("PCI:1:0:0");
        area = static_cast<drm_sarea_t *>(emudrm::CreateSharedArea(kSharedAreaHandle));
        ASSERT_TRUE(area);
        fd = drmOpen(nullptr, "PCI:1:0:0");
        ASSERT_GE(fd, 0);
        context.fd = fd;
        context.hHWContext = 5;
        context.hwLock = &area->lock;
    }
    void TearDown() override { emudrm::Reset(); }

    unsigned Word() const { return __atomic_load_n(&area->lock.lock, __ATOMIC_SEQ_CST); }
    void SetWord(unsigned v) { __atomic_store_n(&area->lock.lock, v, __ATOMIC_SEQ_CST); }
    static std::uint64_t KernelLocks() { return emudrm::Calls().getLock; }
    static std::uint64_t KernelUnlocks() { return emudrm::Calls().unlock; }

    drm_sarea_t *area = nullptr;
    int fd = -1;
    __DRIcontextPriv context{};
};

TEST_F(LockTest, FirstLockGoesToTheKernelLaterOnesTakeTheFastPath) {
    SetWord(5);  // as if this context had held it before
    _driLock(&context);
    EXPECT_EQ(KernelLocks(), 1u) << "the first lock of a context";
    EXPECT_EQ(Word(), kHeld | 5);
    EXPECT_TRUE(context.initialized);
    _driUnlock(&context);
    EXPECT_EQ(Word(), 5u);
    EXPECT_EQ(KernelUnlocks(), 0u);

    for (int i = 0; i < 3; ++i) {
        _driLock(&context);
        EXPECT_EQ(Word(), kHeld | 5);
        _driUnlock(&context);
    }
    EXPECT_EQ(KernelLocks(), 1u);
    EXPECT_EQ(KernelUnlocks(), 0u);
    EXPECT_EQ(Word(), 5u);
}

TEST_F(LockTest, AnyOtherWordSendsTheLockToTheKernel) {
    struct Case {
        const char *what;
        unsigned before;
        std::uint64_t kernelLocks;
        unsigned after;
    } cases[] = {
        {"free, this handle", 5, 0, kHeld | 5},
        {"free, another handle", 7, 1, kHeld | 5},
        {"free, the kernel's", 0, 1, kHeld | 5},
        {"this handle already held", kHeld | 5, 1, kHeld | 5},  // the emulated kernel refuses, no deadlock
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetWord(c.before);
        std::uint64_t before = KernelLocks();
        _driLightLock(fd, &area->lock, 5);
        EXPECT_EQ(KernelLocks() - before, c.kernelLocks);
        EXPECT_EQ(Word(), c.after);
    }
}

TEST_F(LockTest, UnlockWritesTheHandleBackOrAsksTheKernel) {
    SetWord(kHeld | 5);
    _driLightUnlock(fd, &area->lock, 5);
    EXPECT_EQ(Word(), 5u);
    EXPECT_EQ(KernelUnlocks(), 0u);

    SetWord(kHeld | kContended | 5);  // somebody waits: the kernel must wake it
    _driLightUnlock(fd, &area->lock, 5);
    EXPECT_EQ(KernelUnlocks(), 1u);
    EXPECT_EQ(Word() & kHeld, 0u);
}

TEST_F(LockTest, DrawableLockBelongsToItsIdAndSpinsUntilFree) {
    drm_hw_lock_t *lock = &area->drawable_lock;
    lock->lock = 2;
    _driSpinUnlock(lock, 1);
    EXPECT_EQ(lock->lock, 2u) << "another holder's word";
    lock->lock = 1;
    _driSpinUnlock(lock, 1);
    EXPECT_EQ(lock->lock, 0u);

    __atomic_store_n(&lock->lock, 5u, __ATOMIC_SEQ_CST);
    std::atomic<bool> released{false}, taken{false}, takenEarly{false};
    std::thread spinner([&] {
        _driSpinLock(lock, 1);
        takenEarly = !released.load();
        taken = true;
    });
    for (int i = 0; i < 1000 && !taken; ++i) std::this_thread::yield();  // give it every chance to cheat
    EXPECT_FALSE(taken.load());
    released = true;
    __atomic_store_n(&lock->lock, 0u, __ATOMIC_RELEASE);
    spinner.join();
    EXPECT_FALSE(takenEarly.load());
    EXPECT_EQ(__atomic_load_n(&lock->lock, __ATOMIC_SEQ_CST), 1u);
    EXPECT_EQ(KernelLocks(), 0u) << "the drawable lock never asks the kernel";
}

// Shared memory both processes of an exclusion test see.
struct Tally {
    std::uint64_t counter;  // incremented under the lock, without atomics
    std::uint64_t kernelLocks[2];
};

Tally *MapTally() {
    void *p = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) Tally{};
}

constexpr int kThreads = 3, kRounds = 3000, kServerRounds = 300;

// Threads of this process, a forked process and the X server take and give
// back the lock around a counter; the count must come out exact.  The
// forked process runs its share on one thread (qemu-arm cannot start
// threads in a child forked from a process that has some).
void RunExclusion(Tally *tally, const std::function<void(int party)> &round, const std::function<void()> &server) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < kThreads * kRounds; ++i) round(1);
        tally->kernelLocks[1] = emudrm::Calls().getLock;
        _exit(0);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) round(0);
        });
    for (int i = 0; i < kServerRounds; ++i) server();
    for (auto &t : threads) t.join();
    tally->kernelLocks[0] = emudrm::Calls().getLock;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "forked party: " << (WIFSIGNALED(status) ? "signal " : "exit ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
}

TEST_F(LockTest, HardwareLockExcludesThreadsProcessesAndTheServer) {
    Tally *tally = MapTally();
    ASSERT_TRUE(tally);
    __DRIcontextPriv contexts[2] = {context, context};
    contexts[1].hHWContext = 6;  // the forked process's own context
    RunExclusion(
        tally,
        [&](int party) {
            _driLock(&contexts[party]);
            ++tally->counter;
            _driUnlock(&contexts[party]);
        },
        [&] {
            emudrm::TakeLock(emux::XServer::kServerContext);
            ++tally->counter;
            emudrm::ReleaseLock(emux::XServer::kServerContext);
        });
    EXPECT_EQ(tally->counter, std::uint64_t(2 * kThreads * kRounds + kServerRounds));
    std::uint64_t kernel = tally->kernelLocks[0] + tally->kernelLocks[1];
    std::printf("hardware lock: %.1f%% of %d client locks took the fast path\n",
                100.0 * (1.0 - double(kernel) / (2.0 * kThreads * kRounds)), 2 * kThreads * kRounds);
    munmap(tally, sizeof *tally);
}

TEST_F(LockTest, DrawableLockExcludesThreadsProcessesAndTheServer) {
    Tally *tally = MapTally();
    ASSERT_TRUE(tally);
    drm_hw_lock_t *lock = &area->drawable_lock;
    RunExclusion(
        tally,
        [&](int) {
            _driSpinLock(lock, 1);
            ++tally->counter;
            _driSpinUnlock(lock, 1);
        },
        [&] {
            _driSpinLock(lock, 2);  // the X server's own id
            ++tally->counter;
            _driSpinUnlock(lock, 2);
        });
    EXPECT_EQ(tally->counter, std::uint64_t(2 * kThreads * kRounds + kServerRounds));
    EXPECT_EQ(lock->lock, 0u);
    munmap(tally, sizeof *tally);
}

}  // namespace
