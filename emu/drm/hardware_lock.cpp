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
//
// One party may wait as the next holder (the X server, QueueForLock): its
// wait marks the word contended, so that the holder's release comes to the
// device, and the release hands the word straight to it instead of freeing
// it, so that no other party's compare-and-swap comes first.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <optional>

#include "device_state.h"

namespace emudrm::detail {
namespace {

constexpr std::uint32_t kLockBits = kLockHeld | kLockContended;
constexpr long kWaitSliceNs = 50 * 1000 * 1000;

bool ValidContext(std::uint32_t context) { return context != 0 && (context & kLockBits) == 0; }

std::atomic_ref<std::uint32_t> Atomic(std::uint32_t &word) { return std::atomic_ref<std::uint32_t>(word); }

void FutexWait(std::uint32_t *word, std::uint32_t expected) {
    // Returns at once when the word no longer holds `expected`; a signal, a
    // spurious wake-up or the end of the slice sends the caller round its
    // loop again.
    const timespec slice{0, kWaitSliceNs};
    syscall(SYS_futex, word, FUTEX_WAIT, expected, &slice, nullptr, 0);
}

void FutexWakeAll(std::uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// This thread among the parties asleep on the lock, for its scope; not
// counted when every place is taken (it then only marks the word each time
// it goes to sleep, which is all a waiter needs).
class Waiting {
public:
    explicit Waiting(Device &d) {
        const auto self = std::uint32_t(gettid());
        for (std::uint32_t &place : d.waiters) {
            std::uint32_t free = 0;
            if (Atomic(place).compare_exchange_strong(free, self)) {
                place_ = &place;
                return;
            }
        }
    }
    ~Waiting() {
        if (place_) Atomic(*place_).store(0);
    }
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;

private:
    std::uint32_t *place_ = nullptr;
};

// Counts the waiters other than this thread, and gives back on the way the
// places of those that died waiting, so that they leave no count behind.
std::size_t OtherWaiters(Device &d) {
    const auto self = std::uint32_t(gettid());
    std::size_t others = 0;
    for (std::uint32_t &place : d.waiters) {
        std::uint32_t tid = Atomic(place).load();
        if (tid == 0 || tid == self) continue;
        if (emushared::TaskAlive(pid_t(tid)))
            ++others;
        else
            Atomic(place).compare_exchange_strong(tid, 0);
    }
    return others;
}

// When the word `held` names a context whose party is gone, give the lock
// back for it.  Whether the word changed.
bool ReclaimFromGoneHolder(Device &d, std::uint32_t *word, std::uint32_t held) {
    LockGrant grant{};
    {
        Guard g;
        if (const LockGrant *found = GrantOf(g, held & ~kLockBits)) grant = *found;
    }
    if (!grant.context || !GrantGone(grant)) return false;
    ReleaseWord(d, word, grant.context);  // unless the word changed meanwhile: look again either way
    return true;
}

enum class Wait { Blocking, No };

// Takes the lock for `context`: 0, -EBUSY when it is held and the caller
// does not wait, -EDEADLK when `context` holds it already (the kernel would
// leave such a caller asleep for good).
int AcquireWord(Device &d, std::uint32_t *word, std::uint32_t context, Wait wait) {
    std::atomic_ref<std::uint32_t> lock(*word);
    std::optional<Waiting> waiting;
    std::uint32_t old = lock.load();
    for (;;) {
        if (old & kLockHeld) {
            if ((old & ~kLockBits) == context) return -EDEADLK;
            if (ReclaimFromGoneHolder(d, word, old)) {
                old = lock.load();
                continue;
            }
            if (wait == Wait::No) return -EBUSY;
            if (!waiting) {
                waiting.emplace(d);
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
        std::uint32_t granted = context | kLockHeld | (OtherWaiters(d) ? kLockContended : 0u);
        if (lock.compare_exchange_weak(old, granted)) return 0;
    }
}

// The lock word for `context`, or a negative errno.
int Prepare(Guard &g, std::uint32_t context, std::uint32_t **word) {
    if (!ValidContext(context)) return -EINVAL;
    *word = LockWordAddress(g);
    return *word ? 0 : -EINVAL;
}

// The lock word for `context` through the file `fd` (nullopt: a party
// without a file), with the grant recorded, or a negative errno.
int Grant(std::optional<int> fd, std::uint32_t context, std::uint32_t **word) {
    Guard g;
    FileId id;
    if (fd) {
        ++g.l.calls.getLock;
        OpenFile *f = FindFile(g, *fd);
        if (!f) return -EBADF;
        id = f->id;
    }
    if (int r = Prepare(g, context, word)) return r;
    if (!RecordGrant(g, LockGrant{context, getpid(), fd.value_or(-1), id, false})) {
        std::fprintf(stderr, "emulated DRM device: the hardware lock is refused to context %u: the device cannot "
                             "record its holder (out of memory)\n", unsigned(context));
        return -ENOMEM;
    }
    return 0;
}

int Take(std::optional<int> fd, std::uint32_t context, Wait wait) {
    std::uint32_t *word = nullptr;
    if (int r = Grant(fd, context, &word)) return r;
    return AcquireWord(*GetLocal().device, word, context, wait);
}

int Give(std::optional<int> fd, std::uint32_t context) {
    Guard g;
    if (fd) {
        ++g.l.calls.unlock;
        if (!FindFile(g, *fd)) return -EBADF;
    }
    std::uint32_t *word = nullptr;
    if (int r = Prepare(g, context, &word)) return r;
    return ReleaseWord(g.d, word, context) ? 0 : -EINVAL;
}

// The next holder's place, once it holds the lock.
void LeaveNext(NextHolder &next) {
    Atomic(next.state).store(kNextFree);
    Atomic(next.context).store(0);
    Atomic(next.tid).store(0);
}

// Makes this thread the next holder for `context`, unless another living
// party is.
bool BecomeNext(NextHolder &next, std::uint32_t context) {
    const auto self = std::uint32_t(gettid());
    std::uint32_t seen = 0;
    if (!Atomic(next.tid).compare_exchange_strong(seen, self)) {
        // The place of a party that died waiting is taken over.
        if (emushared::TaskAlive(pid_t(seen)) || !Atomic(next.tid).compare_exchange_strong(seen, self)) return false;
    }
    Atomic(next.context).store(context);
    Atomic(next.state).store(kNextWaiting);  // after the context: a release reads them in this order
    return true;
}

// One step of the next holder's taking of the lock: Turn::Held once it holds
// it (handed over, or found free), Turn::Next while another holds it and
// the word is marked for the release to come to the device.
Turn NextHolderStep(Device &d, std::uint32_t *word, std::uint32_t context) {
    std::atomic_ref<std::uint32_t> lock(*word);
    std::uint32_t old = lock.load();
    for (;;) {
        if (Atomic(d.next.state).load() == kNextHandedOver) return Turn::Held;
        if (!(old & kLockHeld)) {
            // Free, so no release is handing it over: take it as anyone would.
            std::uint32_t granted = context | kLockHeld | (OtherWaiters(d) ? kLockContended : 0u);
            if (lock.compare_exchange_weak(old, granted)) return Turn::Held;
            continue;
        }
        if ((old & kLockContended) || lock.compare_exchange_weak(old, old | kLockContended)) return Turn::Next;
    }
}

}  // namespace

bool ReleaseWord(Device &d, std::uint32_t *word, std::uint32_t context) {
    std::atomic_ref<std::uint32_t> lock(*word);
    std::uint32_t old = lock.load(), to = 0;
    bool handOver = false;
    do {
        if (!(old & kLockHeld) || (old & ~kLockBits) != context) return false;
        // The next holder cannot leave its place meanwhile: it leaves only
        // once it holds the word, which this party holds.  Handed over, the
        // word stays marked: others may wait, and the next holder gives it
        // back through the device in any case.
        handOver = Atomic(d.next.state).load() == kNextWaiting;
        to = handOver ? Atomic(d.next.context).load() | kLockHeld | kLockContended : 0u;
    } while (!lock.compare_exchange_weak(old, to));
    if (handOver) {
        Atomic(d.next.state).store(kNextHandedOver);
        FutexWakeAll(&d.next.state);
    }
    FutexWakeAll(word);
    return true;
}

}  // namespace emudrm::detail

using namespace emudrm::detail;

namespace emudrm {

void TakeLock(std::uint32_t context) { Take(std::nullopt, context, Wait::Blocking); }
bool TryTakeLock(std::uint32_t context) { return Take(std::nullopt, context, Wait::No) == 0; }
void ReleaseLock(std::uint32_t context) { Give(std::nullopt, context); }

Turn QueueForLock(std::uint32_t context) {
    std::uint32_t *word = nullptr;
    if (Grant(std::nullopt, context, &word) != 0) return Turn::NotQueued;
    Device &d = *GetLocal().device;
    if (!BecomeNext(d.next, context)) return Turn::NotQueued;
    Turn turn = NextHolderStep(d, word, context);
    if (turn == Turn::Held) LeaveNext(d.next);
    return turn;
}

Holder LockHolder() {
    Guard g;
    std::uint32_t *word = LockWordAddress(g);
    const std::uint32_t held = word ? Atomic(*word).load() : 0;
    if (!(held & kLockHeld)) return {0, 0};
    const LockGrant *grant = GrantOf(g, held & ~kLockBits);
    return {held & ~kLockBits, grant ? int(grant->pid) : 0};
}

std::size_t LockWaiters() { return OtherWaiters(*GetLocal().device); }

void DestroyContext(std::uint32_t context) {
    Guard g;
    ForgetGrant(g, context);
}

bool WaitsAsNextHolder(std::uint32_t context) {
    NextHolder &next = GetLocal().device->next;
    return Atomic(next.state).load() == kNextWaiting && Atomic(next.context).load() == context;
}

void AwaitLock(std::uint32_t context) {
    Device &d = *GetLocal().device;
    std::uint32_t *word = nullptr;
    {
        Guard g;
        if (Prepare(g, context, &word) != 0) return;
    }
    if (Atomic(d.next.tid).load() != std::uint32_t(gettid()) || Atomic(d.next.context).load() != context) {
        TakeLock(context);  // not queued: wait as anyone else
        return;
    }
    Waiting waiting(d);
    while (NextHolderStep(d, word, context) == Turn::Next) {
        std::uint32_t held = Atomic(*word).load();
        if ((held & kLockHeld) && (held & ~kLockBits) != context && ReclaimFromGoneHolder(d, word, held)) continue;
        FutexWait(&d.next.state, kNextWaiting);
    }
    LeaveNext(d.next);
}

}  // namespace emudrm

extern "C" {

EMUDRM_API int drmGetLock(int fd, drm_context_t context, drmLockFlags) {
    return Take(fd, context, Wait::Blocking);
}

EMUDRM_API int drmUnlock(int fd, drm_context_t context) { return Give(fd, context); }

}  // extern "C"
