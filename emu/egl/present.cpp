/*
 * Takes a rendered frame from Mesa to the window: readback into the surface's render target, then
 * the backend's swap, then a resize of the buffers if the swap reports another size. The display's
 * lock is held for the swap and taken again for the resize, but not during the readback or the
 * frame check in between. Which swap runs is settled once per process.
 */
#include "present.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checker.h"
#include "kw_hal.h"
#include "readback.h"
#include "surfaces.h"

namespace emuegl {
namespace {

// Read once, so later changes to the environment have no effect; unset or empty means sync.
bool Generic() {
    static const bool generic = [] {
        const char *swap = std::getenv("ORB_EMU_EGL_SWAP");
        if (!swap || !*swap || std::strcmp(swap, "sync") == 0) return false;
        if (std::strcmp(swap, "generic") == 0) return true;
        std::fprintf(stderr, "orb-emu-egl: ORB_EMU_EGL_SWAP=%s is neither sync nor generic: using sync\n", swap);
        return false;
    }();
    return generic;
}

// The generic swap's resolve: queued and submitted, so that the frame is in
// the back-buffer pixmap before the X server copies it.
kweSTATUS ResolveAndSubmit(kwoSURF source, kwoSURF target, const kwsPOINT *from, const kwsPOINT *to,
                           const kwsPOINT *size) {
    const kweSTATUS status = kwoSURF_ResolveRect(source, target, from, to, size);
    kwoHAL_Commit(nullptr, kwvFALSE);
    return status;
}

}  // namespace

EGLint Present(Display &d, Context &c, Surface &s) {
    if (!ReadFrame(c, s)) return EGL_BAD_ALLOC;
    ++s.frames;
    // Start at the surface's size, so a swap that leaves them alone causes no resize. From
    // 640x480, a reported 800x600 resizes the buffers after this frame.
    kwtUINT width = s.width, height = s.height;
    {
        std::lock_guard guard(d.lock);
        if (!d.Live() || !s.registered) return EGL_BAD_NATIVE_WINDOW;
        if (!Generic()) {
            kwoOS_SwapBuffers(d.local, s.xid, s.renderTarget, s.resolveTarget, s.resolveBits, &width, &height);
        } else if (kwoOS_SwapBuffersGeneric_Async(d.local, s.xid, s.renderTarget, s.resolveTarget, s.resolveBits,
                                                  &width, &height, ResolveAndSubmit) == kwvSTATUS_OK) {
            // Completes the generic swap, only where its first half succeeded.
            kwoOS_DrawSurface(d.local, s.xid);
        }
    }
    // A frame the backend could not present is dropped, as on a board.
    if (CheckDue(s)) CheckFrame(d, s, width, height);
    if (width == 0 || height == 0 || (width == s.width && height == s.height)) return EGL_SUCCESS;
    std::lock_guard guard(d.lock);
    FollowSize(d, s, width, height);
    return EGL_SUCCESS;
}

void FollowSize(Display &d, Surface &s, unsigned width, unsigned height) {
    if (Generic() && d.Live()) kwoOS_ResizeWindow(d.local, s.xid, width, height);
    Resize(s, width, height);
}

}  // namespace emuegl
