// Fence syncs, EGL 1.5's and EGL_KHR_fence_sync's / EGL_KHR_wait_sync's
// forms, forwarded to Mesa's surfaceless display.
#include <algorithm>
#include <vector>

#include "calls.h"
#include "extensions.h"
#include "rendering.h"

namespace e = emuegl;
using e::Failed, e::Initialised, e::Succeeded;

namespace {

// Tests the handle against this display's own list, so one that is unknown, already destroyed or
// EGL_NO_SYNC never reaches Mesa.
bool Listed(const e::Display &d, EGLSync sync) { return e::Listed(d.syncs, sync, EGL_NO_SYNC); }

// A fence goes into, and a wait onto, the context current on this thread,
// which must be of that display.
bool CurrentOn(const e::Display &d) { return e::ThisThread().context && e::ThisThread().display == &d; }

// A type not served is refused with EGL_BAD_PARAMETER by EGL 1.5's call
// (`core`), with EGL_BAD_ATTRIBUTE by the extension's.
EGLSync CreateSync(EGLDisplay dpy, EGLenum type, const EGLAttrib *attributes, bool core) {
    // The guard is declared out here so that the lock it is given lasts until the return, covering
    // both the call to Mesa and the change to the list.
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_NO_SYNC;
    // The two forms differ in what they serve: EGL_SYNC_CL_EVENT passes in the core call from
    // version 1.5 on, but never in the extension's. Under 1.4 the core call refuses every type,
    // while the extension's may still make a fence.
    const bool served = core ? e::MinorVersion() >= 5 && (type == EGL_SYNC_FENCE || type == EGL_SYNC_CL_EVENT)
                             : e::Serves("EGL_KHR_fence_sync") && type == EGL_SYNC_FENCE_KHR;
    if (!served) return Failed(core ? EGL_BAD_PARAMETER : EGL_BAD_ATTRIBUTE, EGL_NO_SYNC);
    // Only a fence needs a current context, as it is put into that context's commands; a CL event
    // stands for work done elsewhere.
    if (type == EGL_SYNC_FENCE && !CurrentOn(*d)) return Failed(EGL_BAD_MATCH, EGL_NO_SYNC);
    const e::Mesa *m = e::GetMesa();
    return e::Kept(d->syncs, m->CreateSync(m->display, type, attributes), EGL_NO_SYNC);
}

EGLBoolean DestroySync(EGLDisplay dpy, EGLSync sync) {
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_FALSE;
    if (!Listed(*d, sync)) return Failed(EGL_BAD_PARAMETER);
    // The handle leaves the list before Mesa is asked, so a second destroy gets EGL_BAD_PARAMETER
    // whatever Mesa answered to the first.
    std::erase(d->syncs, sync);
    const e::Mesa *m = e::GetMesa();
    if (!m->DestroySync(m->display, sync)) return Failed(m->GetError());
    return Succeeded();
}

// The wait is Mesa's, without the display's lock: it may last for ever.
EGLint ClientWaitSync(EGLDisplay dpy, EGLSync sync, EGLint flags, EGLTime timeout) {
    {
        // The guard lives only in this block, for the lookup. Holding it through the wait would
        // block every other call on the display, perhaps the very one that lets the fence signal.
        std::unique_lock<std::mutex> guard;
        e::Display *d = Initialised(dpy, guard);
        if (!d) return EGL_FALSE;
        if (!Listed(*d, sync)) return Failed(EGL_BAD_PARAMETER);
    }
    const e::Mesa *m = e::GetMesa();
    const EGLint result = m->ClientWaitSync(m->display, sync, flags, timeout);
    // EGL_FALSE alone means an error. EGL_TIMEOUT_EXPIRED is an ordinary answer: it goes back to
    // the program as it is, with the thread's error set to success.
    if (result == EGL_FALSE) return Failed(m->GetError());
    Succeeded();
    return result;
}

EGLBoolean GetSyncAttrib(EGLDisplay dpy, EGLSync sync, EGLint attribute, EGLAttrib *value) {
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_FALSE;
    if (!Listed(*d, sync)) return Failed(EGL_BAD_PARAMETER);
    // Checked after the handle, so a bad sync and a null `value` are both EGL_BAD_PARAMETER, but
    // an unusable display is reported first.
    if (!value) return Failed(EGL_BAD_PARAMETER);
    const e::Mesa *m = e::GetMesa();
    if (!m->GetSyncAttrib(m->display, sync, attribute, value)) return Failed(m->GetError());
    return Succeeded();
}

// Unlike ClientWaitSync this keeps the lock: the wait is queued for the GL of the current context
// and does not hold up the calling thread. That is also why a context of this display must be
// current.
EGLBoolean WaitSync(EGLDisplay dpy, EGLSync sync, EGLint flags) {
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_FALSE;
    if (!Listed(*d, sync)) return Failed(EGL_BAD_PARAMETER);
    if (!CurrentOn(*d)) return Failed(EGL_BAD_MATCH);
    const e::Mesa *m = e::GetMesa();
    if (!m->WaitSync(m->display, sync, flags)) return Failed(m->GetError());
    return Succeeded();
}

}  // namespace

// Mesa's answers are ignored and the thread's error is left alone, as this is one step of a larger
// call. Clearing the list makes the old handles unknown from then on.
void e::DestroySyncs(Display &d) {
    const Mesa *m = GetMesa();
    for (EGLSync sync : d.syncs) m->DestroySync(m->display, sync);
    d.syncs.clear();
}

EGL_API EGLSync eglCreateSync(EGLDisplay dpy, EGLenum type, const EGLAttrib *attributes) {
    return CreateSync(dpy, type, attributes, true);
}

EGL_API EGLSyncKHR eglCreateSyncKHR(EGLDisplay dpy, EGLenum type, const EGLint *attributes) {
    // The extension's attributes are EGLint, while Mesa's call takes the pointer-sized EGLAttrib.
    // The widened copy is a named local so that it outlives the call that reads it.
    const std::vector<EGLAttrib> widened = e::Widened(attributes);
    return CreateSync(dpy, type, widened.data(), false);
}

EGL_API EGLBoolean eglDestroySync(EGLDisplay dpy, EGLSync sync) { return DestroySync(dpy, sync); }

EGL_API EGLBoolean eglDestroySyncKHR(EGLDisplay dpy, EGLSyncKHR sync) { return DestroySync(dpy, sync); }

EGL_API EGLint eglClientWaitSync(EGLDisplay dpy, EGLSync sync, EGLint flags, EGLTime timeout) {
    return ClientWaitSync(dpy, sync, flags, timeout);
}

EGL_API EGLint eglClientWaitSyncKHR(EGLDisplay dpy, EGLSyncKHR sync, EGLint flags, EGLTimeKHR timeout) {
    return ClientWaitSync(dpy, sync, flags, timeout);
}

EGL_API EGLBoolean eglGetSyncAttrib(EGLDisplay dpy, EGLSync sync, EGLint attribute, EGLAttrib *value) {
    return GetSyncAttrib(dpy, sync, attribute, value);
}

EGL_API EGLBoolean eglGetSyncAttribKHR(EGLDisplay dpy, EGLSyncKHR sync, EGLint attribute, EGLint *value) {
    // A null `value` is still passed on, so that the display and the sync are judged in the same
    // order as in the core call.
    if (!value) return GetSyncAttrib(dpy, sync, attribute, nullptr);
    // Mesa writes a full EGLAttrib, which would overrun the program's EGLint. The local takes it,
    // and `*value` is written only on success.
    EGLAttrib wide = 0;
    if (!GetSyncAttrib(dpy, sync, attribute, &wide)) return EGL_FALSE;
    *value = EGLint(wide);
    return EGL_TRUE;
}

EGL_API EGLBoolean eglWaitSync(EGLDisplay dpy, EGLSync sync, EGLint flags) { return WaitSync(dpy, sync, flags); }

EGL_API EGLint eglWaitSyncKHR(EGLDisplay dpy, EGLSyncKHR sync, EGLint flags) { return WaitSync(dpy, sync, flags); }
