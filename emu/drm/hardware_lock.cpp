// The hardware lock, kept in the first word of the shared area as the
// kernel keeps it: bit 31 held, bit 30 contended, the low bits the holder's
// context, 0 the kernel's own context.  A client may take and give back the
// lock itself with a compare-and-swap of that word (from `context` to
// `context | held` and back); it asks the device only when the swap fails,
// so the device looks at nothing but the word.  Waiters sleep on the word
// with a process-shared futex, so parties in processes that share the area
// wait for each other as well.
//
// The device remembers for each context whom it grants the lock to (process
// and file), before it takes the word for it.  As the kernel gives the lock
// back when the holder's file is released, a waiter that finds the word
// held by a context whose party no longer has its file open (it closed it,
// or its process died, even in the middle of taking the lock) gives the
// lock back itself.  It looks before each sleep, and sleeps for a bounded
// time, so that a holder dying unseen is noticed.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include "device_state.h"

namespace emudrm::detail {
namespace {

constexpr std::uint32_t kLockBits = kLockHeld | kLockContended;
constexpr long kWaitSliceNs = 50 * 1000 * 1000;

bool ValidContext(std::uint32_t context) { return context != 0 && (context & kLockBits) == 0; }

void FutexWait(std::uint32_t *word, std::uint32_t expected) {
    // Returns at once when the word no longer holds `expected`; a signal, a
    // spurious wake-up or the end of the slice sends the caller round its
    // loop again.
    const timespec slice{0, kWaitSliceNs};
    syscall(SYS_futex, word, FUTEX_WAIT, expected, &slice, nullptr, 0);
}

void FutexWakeAll(std::uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// When the word `held` names a context whose party is gone, give the lock
// back for it.  Whether the word changed.
bool ReclaimFromGoneHolder(std::uint32_t *word, std::uint32_t held) {
    LockGrant grant{};
    {
        Guard g;
        if (const LockGrant *found = GrantOf(g, held & ~kLockBits)) grant = *found;
    }
    if (!grant.context || !GrantGone(grant)) return false;
    ReleaseWord(word, grant.context);  // unless the word changed meanwhile: look again either way
    return true;
}

enum class Wait { Blocking, No };

// Takes the lock for `context`: 0, -EBUSY when it is held and the caller
// does not wait, -EDEADLK when `context` holds it already (the kernel would
// leave such a caller asleep for good).
int AcquireWord(std::uint32_t *word, std::uint32_t context, std::uint32_t *waiters, Wait wait) {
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
            if (ReclaimFromGoneHolder(word, old)) {
                old = lock.load();
                continue;
            }
            if (wait == Wait::No) return done(-EBUSY);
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

// The lock word for `context`, or a negative errno.
int Prepare(Guard &g, std::uint32_t context, std::uint32_t **word) {
    if (!ValidContext(context)) return -EINVAL;
    *word = LockWordAddress(g);
    return *word ? 0 : -EINVAL;
}

// Take the lock for `context` through the file `fd` (nullopt: a party
// without a file), and record the grant.
int Take(std::optional<int> fd, std::uint32_t context, Wait wait) {
    std::uint32_t *word = nullptr;
    std::uint32_t *waiters = nullptr;
    FileId id;
    {
        Guard g;
        if (fd) {
            ++g.l.calls.getLock;
            OpenFile *f = FindFile(g, *fd);
            if (!f) return -EBADF;
            id = f->id;
        }
        if (int r = Prepare(g, context, &word)) return r;
        waiters = &g.d.lockWaiters;
        RecordGrant(g, LockGrant{context, getpid(), fd.value_or(-1), id});
    }
    return AcquireWord(word, context, waiters, wait);
}

int Give(std::optional<int> fd, std::uint32_t context) {
    Guard g;
    if (fd) {
        ++g.l.calls.unlock;
        if (!FindFile(g, *fd)) return -EBADF;
    }
    std::uint32_t *word = nullptr;
    if (int r = Prepare(g, context, &word)) return r;
    return ReleaseWord(word, context) ? 0 : -EINVAL;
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

}  // namespace emudrm::detail

using namespace emudrm::detail;

namespace emudrm {

void TakeLock(std::uint32_t context) { Take(std::nullopt, context, Wait::Blocking); }
bool TryTakeLock(std::uint32_t context) { return Take(std::nullopt, context, Wait::No) == 0; }
void ReleaseLock(std::uint32_t context) { Give(std::nullopt, context); }

}  // namespace emudrm

extern "C" {

EMUDRM_API int drmGetLock(int fd, drm_context_t context, drmLockFlags) {
    return Take(fd, context, Wait::Blocking);
}

EMUDRM_API int drmUnlock(int fd, drm_context_t context) { return Give(fd, context); }

}  // extern "C"
