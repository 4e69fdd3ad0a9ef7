// Record lookups, and the hardware and drawable locks on the emulated DRM
// device's shared area: the lock words, the emulated kernel's call counts,
// exclusion between threads, processes and the X server, and a drawable
// lock whose holder ended, or stopped.
#include "emulated_platform.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <xf86drm.h>

#include "child_process.h"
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
            _driSpinLock(lock, DrawableLockId());
            ++tally->counter;
            _driSpinUnlock(lock, DrawableLockId());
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

// A process's drawable-lock word, as the X server and other clients see it:
// its id under the tag bit 30.
constexpr unsigned kProcessTag = 0x40000000u;

// A process of its own that takes the drawable lock as the backend takes it,
// says "holding" and gives the lock back at the next line it reads; killed
// with the test at the latest.  One thread only: qemu-arm cannot start
// threads in a child forked from a process that has some.
void ForkDrawableLockHolder(Child &holder, drm_hw_lock_t *lock) {
    int down[2], up[2];
    if (pipe(down) != 0) return;
    if (pipe(up) != 0) {
        close(down[0]), close(down[1]);
        return;
    }
    holder.pid = fork();
    if (holder.pid == 0) {
        close(down[1]), close(up[0]);
        _driSpinLock(lock, DrawableLockId());
        char c = 0;
        const bool told = write(up[1], "holding\n", 8) == 8 && read(down[0], &c, 1) == 1;
        _driSpinUnlock(lock, DrawableLockId());
        _exit(told ? 0 : 1);
    }
    close(down[0]), close(up[1]);
    holder.in = down[1], holder.out = up[0];
}

// A process that has ended and been reaped.
pid_t EndedProcess() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return pid;
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A thread of this process waiting for the drawable lock with this process's
// id, and what its wait cost it: CPU time and wall time.
class DrawableLockWaiter {
public:
    explicit DrawableLockWaiter(drm_hw_lock_t *lock)
        : lock_(lock), taken_(done_.get_future()), thread_([this] { Wait(); }) {}
    ~DrawableLockWaiter() {
        if (!Taken(std::chrono::milliseconds(0))) __atomic_store_n(&lock_->lock, 0u, __ATOMIC_RELEASE);  // let it go
        thread_.join();
    }
    bool Taken(std::chrono::milliseconds within) { return taken_.wait_for(within) == std::future_status::ready; }
    double CpuShare() const { return cpuSeconds_ / wallSeconds_; }
    double WallSeconds() const { return wallSeconds_; }

private:
    void Wait() {
        const auto start = std::chrono::steady_clock::now();
        const double cpu = ThreadCpuSeconds();
        _driSpinLock(lock_, DrawableLockId());
        cpuSeconds_ = ThreadCpuSeconds() - cpu;
        wallSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        done_.set_value();
    }
    drm_hw_lock_t *lock_;
    std::promise<void> done_;
    std::future<void> taken_;
    double cpuSeconds_ = 0, wallSeconds_ = 1;
    std::thread thread_;
};

// The drawable lock has no kernel to give it back: a waiter takes it over
// from a holder whose process ended, and waits, asleep, for one that lives
// (stopped too) and for any word that does not name a process.
TEST_F(LockTest, DrawableLockIsTakenOverFromAnEndedHolderOnlyAndWaitedForAsleep) {
    drm_hw_lock_t *lock = &area->drawable_lock;
    const pid_t ended = EndedProcess();
    ASSERT_GT(ended, 0);
    enum class Holder { Process, Word };
    enum class End { Kill, KillAndReap, StopThenRelease, WriteZero };
    struct Case {
        const char *what;
        Holder holder;
        unsigned word;  // for Holder::Word
        End end;
    } cases[] = {
        {"a holder killed, not yet reaped", Holder::Process, 0, End::Kill},
        {"a holder killed and reaped", Holder::Process, 0, End::KillAndReap},
        {"a holder stopped, then continued", Holder::Process, 0, End::StopThenRelease},
        {"the X server's id", Holder::Word, 1, End::WriteZero},
        {"an ended process's id without the tag", Holder::Word, unsigned(ended), End::WriteZero},
        {"an ended process's id with another high bit", Holder::Word, kHeld | kProcessTag | unsigned(ended),
         End::WriteZero},
    };
    constexpr auto kHeldFor = std::chrono::milliseconds(250);  // many times the waiter's look at the holder
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Child holder;
        if (c.holder == Holder::Process) {
            ForkDrawableLockHolder(holder, lock);
            ASSERT_GT(holder.pid, 0);
            ASSERT_EQ(holder.ReadLine(), "holding");
            EXPECT_EQ(__atomic_load_n(&lock->lock, __ATOMIC_SEQ_CST), kProcessTag | unsigned(holder.pid))
                << "the word names the child, not its parent";
            if (c.end == End::StopThenRelease) kill(holder.pid, SIGSTOP);
        } else {
            __atomic_store_n(&lock->lock, c.word, __ATOMIC_SEQ_CST);
        }
        {
            DrawableLockWaiter waiter(lock);
            EXPECT_FALSE(waiter.Taken(kHeldFor)) << "taken from a live holder, or a word not of a process";
            switch (c.end) {
            case End::Kill: kill(holder.pid, SIGKILL); break;
            case End::KillAndReap:
                kill(holder.pid, SIGKILL);
                holder.Wait();
                break;
            case End::StopThenRelease:
                holder.WriteLine("release");
                kill(holder.pid, SIGCONT);
                break;
            case End::WriteZero: __atomic_store_n(&lock->lock, 0u, __ATOMIC_RELEASE); break;
            }
            ASSERT_TRUE(waiter.Taken(std::chrono::seconds(10)));
            EXPECT_EQ(__atomic_load_n(&lock->lock, __ATOMIC_SEQ_CST), DrawableLockId());
            EXPECT_LT(waiter.CpuShare(), 0.25) << "of " << waiter.WallSeconds() << " s waited";
        }
        _driSpinUnlock(lock, DrawableLockId());
        EXPECT_EQ(__atomic_load_n(&lock->lock, __ATOMIC_SEQ_CST), 0u);
        if (c.end == End::StopThenRelease) {
            const int status = holder.Wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder gave the lock back: " << status;
        }
    }
}

}  // namespace
