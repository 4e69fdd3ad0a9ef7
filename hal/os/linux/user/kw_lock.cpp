// The DRM hardware lock and the drawable lock on the shared area's lock
// words, and the process-wide mutex in front of the hardware lock.
//
// A lock word is changed only by one compare-and-swap attempt at a time,
// with no retry inside it: a failed attempt, spurious ones included, sends
// the caller to the kernel (hardware lock) or back to spinning (drawable
// lock).  Taking uses acquire ordering and giving back release ordering, so
// that what one holder wrote under the lock is seen by the next holder,
// whichever process or processor it runs on.
#include <xf86drm.h>

#include <cassert>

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

}  // namespace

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
    while (!CompareAndSwap(lock, 0, id, __ATOMIC_ACQUIRE)) {
        // Read without writing until the holder gives the word back.
        while (__atomic_load_n(&lock->lock, __ATOMIC_RELAXED) != 0) SpinWaitHint();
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
