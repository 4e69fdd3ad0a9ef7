// The DRM hardware lock and the drawable lock on the shared area's lock
// words, and the process-wide mutex in front of the hardware lock.
//
// A lock word is changed only by one compare-and-swap attempt at a time,
// with no retry inside it: a failed attempt, spurious ones included, sends
// the caller to the kernel (hardware lock) or back to spinning (drawable
// lock).  Taking uses acquire ordering and giving back release ordering, so
// that what one holder wrote under the lock is seen by the next holder,
// whichever process or processor it runs on.
//
// The drawable lock's word names its holder's process, so that a waiter can
// tell a holder that died with the lock from a live one and take the lock
// over from it: no kernel gives this word back for a dead holder.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#include <xf86drm.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kw_hal_user_dri.h"

pthread_mutex_t drmMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr unsigned kHeld = 0x80000000u;  // the hardware lock word's held bit

bool CompareAndSwap(drm_hw_lock_t *lock, unsigned old, unsigned replacement, int order) {
    return __atomic_compare_exchange_n(const_cast<unsigned *>(&lock->lock), &old, replacement, true, order,
                                       __ATOMIC_RELAXED);
}

inline void SpinWaitHint() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    __asm__ __volatile__("yield" ::: "memory");
#endif
}

// A process's drawable-lock word: its id under a tag bit.  Process ids stay
// below 2^22 (the kernel's largest pid_max), and the tag keeps the word
// apart from the small ids the X server and other clients write, even for
// a process whose id is small in its PID namespace.
constexpr unsigned kProcessTag = 0x40000000u;
constexpr unsigned kProcessIdBits = 0x003fffffu;

bool NamesAProcess(unsigned word) { return (word & ~kProcessIdBits) == kProcessTag && (word & kProcessIdBits) != 0; }

// Whether /proc says that `pid` ended and waits to be reaped: a zombie whose
// last thread ended (a leader that exited before its other threads reads as
// a zombie while they run).  False when /proc cannot tell.
bool Unreaped(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[4096];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char *state = std::strstr(text, "\nState:\t"), *threads = std::strstr(text, "\nThreads:\t");
    if (!state || !threads) return false;
    const char s = state[std::strlen("\nState:\t")];
    return (s == 'Z' || s == 'X') && std::atoi(threads + std::strlen("\nThreads:\t")) <= 1;
}

// Whether the process that `word` names has ended.  A stopped process is
// alive, and so is one this process may not signal.
bool HolderEnded(unsigned word) {
    if (!NamesAProcess(word)) return false;  // another party's word: only its owner gives it back
    const pid_t pid = pid_t(word & kProcessIdBits);
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    return Unreaped(pid);
}

// How a drawable-lock waiter waits: a few spins with the pause hint (a
// holder on another processor gives the word back within microseconds),
// a few yields, then sleeps that double up to a millisecond.  The lock is
// held across X round trips, so the sleeps cost a waiter nothing, and it
// is back within a millisecond of the word's release.  Only a waiter that
// has waited for a while looks at the holder, and then now and then.
class DrawableLockWait {
public:
    void Pause() {
        if (rounds_ < kSpins) {
            ++rounds_;
            SpinWaitHint();
        } else if (rounds_ < kSpins + kYields) {
            ++rounds_;
            sched_yield();
        } else {
            const timespec sleep{0, sleepNs_};
            nanosleep(&sleep, nullptr);
            sleepNs_ = std::min(2 * sleepNs_, kLongestSleepNs);
        }
    }
    // True once each kHolderCheck of waiting.
    bool HolderDue() {
        if (rounds_ < kSpins + kYields) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now < due_) return false;
        due_ = now + kHolderCheck;
        return true;
    }

private:
    static constexpr int kSpins = 100, kYields = 10;
    static constexpr long kFirstSleepNs = 50'000, kLongestSleepNs = 1'000'000;
    static constexpr std::chrono::milliseconds kHolderCheck{10};
    int rounds_ = 0;
    long sleepNs_ = kFirstSleepNs;
    std::chrono::steady_clock::time_point due_ = std::chrono::steady_clock::now() + kHolderCheck;
};

}  // namespace

// Computed at each lock: a forked child holds with its own id, not with
// its parent's.
unsigned DrawableLockId() { return kProcessTag | (unsigned(getpid()) & kProcessIdBits); }

kwtBOOL _driTryLightLock(drm_hw_lock_t *lock, drm_context_t context) {
    assert(lock);
    return CompareAndSwap(lock, context, context | kHeld, __ATOMIC_ACQUIRE);
}

void _driLightLock(int fd, drm_hw_lock_t *lock, drm_context_t context) {
    if (!_driTryLightLock(lock, context)) drmGetLock(fd, context, drmLockFlags(0));
}

void _driLightUnlock(int fd, drm_hw_lock_t *lock, drm_context_t context) {
    assert(lock);
    if (!CompareAndSwap(lock, context | kHeld, context, __ATOMIC_RELEASE)) drmUnlock(fd, context);
}

void _driSpinLock(drm_hw_lock_t *lock, unsigned id) {
    assert(lock);
    if (CompareAndSwap(lock, 0, id, __ATOMIC_ACQUIRE)) return;
    DrawableLockWait wait;
    for (;;) {
        // Read without writing until the holder gives the word back.
        const unsigned holder = __atomic_load_n(&lock->lock, __ATOMIC_RELAXED);
        if (holder == 0) {
            if (CompareAndSwap(lock, 0, id, __ATOMIC_ACQUIRE)) return;
            continue;
        }
        // Taken over by one compare-and-swap from the dead holder's word, so
        // that of two waiters that both find it dead only one gets it.
        if (wait.HolderDue() && HolderEnded(holder) && CompareAndSwap(lock, holder, id, __ATOMIC_ACQUIRE)) return;
        wait.Pause();
    }
}

void _driSpinUnlock(drm_hw_lock_t *lock, unsigned id) {
    assert(lock);
    // Repeated only while the word is still ours: a spurious failure of the
    // attempt, never another holder's word.
    while (__atomic_load_n(&lock->lock, __ATOMIC_RELAXED) == id)
        if (CompareAndSwap(lock, id, 0, __ATOMIC_RELEASE)) return;
}

void TakeDrmMutex() {
    pthread_mutex_lock(&drmMutex);
    LogHoldLines();
}

kwtBOOL LockReportingFastPath(__DRIcontextPriv *context) {
    TakeDrmMutex();
    if (!context->initialized) {
        // The first lock goes through the kernel, whatever the word holds.
        drmGetLock(context->fd, context->hHWContext, drmLockFlags(0));
        context->initialized = kwvTRUE;
        return kwvFALSE;
    }
    if (_driTryLightLock(context->hwLock, context->hHWContext)) return kwvTRUE;
    drmGetLock(context->fd, context->hHWContext, drmLockFlags(0));
    return kwvFALSE;
}

void _driLock(__DRIcontextPriv *context) { LockReportingFastPath(context); }

void _driUnlock(__DRIcontextPriv *context) {
    _driLightUnlock(context->fd, context->hwLock, context->hHWContext);
    LogReleaseHeldLines(&drmMutex);
}
