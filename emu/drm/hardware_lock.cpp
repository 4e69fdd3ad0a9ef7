// The hardware lock, kept in the first word of the shared area as the
// kernel keeps it: bit 31 held, bit 30 contended, the low bits the holder's
// context, 0 the kernel's own context.  A client may take and give back the
// lock itself with a compare-and-swap of that word (from `context` to
// `context | held` and back); it asks the device only when the swap fails,
// so the device looks at nothing but the word.  Waiters sleep on the word
// with a process-shared futex, so parties in processes that share the area
// wait for each other as well.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "device_state.h"

namespace emudrm::detail {
namespace {

constexpr std::uint32_t kLockBits = kLockHeld | kLockContended;

bool ValidContext(std::uint32_t context) { return context != 0 && (context & kLockBits) == 0; }

void FutexWait(std::uint32_t *word, std::uint32_t expected) {
    // Returns at once when the word no longer holds `expected`; a signal or
    // a spurious wake-up just sends the caller round its loop again.
    syscall(SYS_futex, word, FUTEX_WAIT, expected, nullptr, nullptr, 0);
}

void FutexWakeAll(std::uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// Blocks until `context` holds the lock.  0, or -EDEADLK when it holds the
// lock already (the kernel would leave such a caller asleep for good).
int AcquireWord(std::uint32_t *word, std::uint32_t context, std::uint32_t *waiters) {
    std::atomic_ref<std::uint32_t> lock(*word), waiting(*waiters);
    bool counted = false;
    auto done = [&](int result) {
        if (counted) waiting.fetch_sub(1);
        return result;
    };
    std::uint32_t old = lock.load();
    for (;;) {
        if (old & kLockHeld) {
            if ((old & ~kLockBits) == context) return done(-EDEADLK);
            if (!counted) {
                waiting.fetch_add(1);
                counted = true;
                old = lock.load();
                continue;
            }
            // Mark the word contended before sleeping, so that a holder
            // giving it back with a compare-and-swap fails and asks the
            // device, which wakes us.
            std::uint32_t marked = old | kLockContended;
            if (marked != old && !lock.compare_exchange_weak(old, marked)) continue;
            FutexWait(word, marked);
            old = lock.load();
            continue;
        }
        std::uint32_t others = waiting.load() - (counted ? 1u : 0u);
        std::uint32_t granted = context | kLockHeld | (others ? kLockContended : 0u);
        if (lock.compare_exchange_weak(old, granted)) return done(0);
    }
}

}  // namespace

bool ReleaseWord(std::uint32_t *word, std::uint32_t context) {
    std::atomic_ref<std::uint32_t> lock(*word);
    std::uint32_t old = lock.load();
    do {
        if (!(old & kLockHeld) || (old & ~kLockBits) != context) return false;
    } while (!lock.compare_exchange_weak(old, 0));
    FutexWakeAll(word);
    return true;
}

std::uint32_t *LockWordAddress(State &s) {
    return s.sharedAreaView ? reinterpret_cast<std::uint32_t *>(s.sharedAreaView) : nullptr;
}

namespace {

// The lock word to wait on for `context`, or a negative errno.
int Prepare(State &s, std::uint32_t context, std::uint32_t **word) {
    if (!ValidContext(context)) return -EINVAL;
    *word = LockWordAddress(s);
    return *word ? 0 : -EINVAL;
}

int Take(State &s, std::optional<int> fd, std::uint32_t context) {
    std::uint32_t *word = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (fd) {
            ++s.calls.getLock;
            if (!FindDescriptor(s, *fd)) return -EBADF;
        }
        if (int r = Prepare(s, context, &word)) return r;
    }
    int r = AcquireWord(word, context, &s.shared->lockWaiters);
    if (r == 0) {
        std::lock_guard<std::mutex> lock(s.mu);
        if (fd)
            s.lockOwner.emplace(*fd, context);
        else
            s.lockOwner.reset();
    }
    return r;
}

int Give(State &s, std::optional<int> fd, std::uint32_t context) {
    std::lock_guard<std::mutex> lock(s.mu);
    if (fd) {
        ++s.calls.unlock;
        if (!FindDescriptor(s, *fd)) return -EBADF;
    }
    std::uint32_t *word = nullptr;
    if (int r = Prepare(s, context, &word)) return r;
    if (!ReleaseWord(word, context)) return -EINVAL;
    if (s.lockOwner && s.lockOwner->second == context) s.lockOwner.reset();
    return 0;
}

}  // namespace
}  // namespace emudrm::detail

using namespace emudrm::detail;

namespace emudrm {

void TakeLock(std::uint32_t context) { Take(GetState(), std::nullopt, context); }
void ReleaseLock(std::uint32_t context) { Give(GetState(), std::nullopt, context); }

std::size_t LockWaiters() {
    State &s = GetState();
    return std::atomic_ref<std::uint32_t>(s.shared->lockWaiters).load();
}

}  // namespace emudrm

extern "C" {

EMUDRM_API int drmGetLock(int fd, drm_context_t context, drmLockFlags) {
    return Take(GetState(), fd, context);
}

EMUDRM_API int drmUnlock(int fd, drm_context_t context) { return Give(GetState(), fd, context); }

}  // extern "C"
