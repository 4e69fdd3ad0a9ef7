#include "lifecycle.h"

#include <csignal>
#include <cstdio>

#include <X11/Xlibint.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include "configs.h"
#include "kw_hal.h"
#include "own_connection.h"
#include "pixmaps.h"

namespace emuegl {
namespace {

// One load of the EGL library through the backend for every display that
// has started.
std::mutex loadLock;
int loads = 0;
kwtHANDLE loaded = nullptr;

void LoadThroughBackend() {
    std::lock_guard guard(loadLock);
    if (loads++ > 0) return;
    // The backend catches these signals for the driver's own programs, which
    // poll for them; a program of its own keeps what it had (Ctrl-C stops it).
    struct sigaction interrupt {}, quit {};
    sigaction(SIGINT, nullptr, &interrupt);
    sigaction(SIGQUIT, nullptr, &quit);
    if (kwmIS_ERROR(kwoOS_LoadEGLLibrary(&loaded))) loaded = nullptr;
    sigaction(SIGINT, &interrupt, nullptr);
    sigaction(SIGQUIT, &quit, nullptr);
}

void FreeThroughBackend() {
    std::lock_guard guard(loadLock);
    if (loads == 0 || --loads > 0) return;
    if (loaded) kwoOS_FreeEGLLibrary(loaded);
    loaded = nullptr;
}

void UnregisterAll(Display &d) {
    for (auto &s : d.surfaces)
        if (s->registered) {
            kwoOS_DestroyDrawable(d.local, s->xid);
            s->registered = false;
        }
    for (auto &c : d.contexts)
        if (c->registered) {
            kwoOS_DestroyContext(d.local, c.get());
            c->registered = false;
        }
}

// Xlib calls this as the program's connection closes, while requests can
// still be made on it: everything of the backend on it goes first.  Xlib
// calls the newest extension's hook first, so this one is added once the
// DRI connection is up and the backend's teardown can still use both
// extensions it needs then (XFree86-DRI, and XFixes for the damage region):
// an extension library that forgot the connection would take it up again
// with a hook never called, and later serve a new connection at the same
// address with the old one's codes.
int Closing(::Display *native, XExtCodes *) {
    Display *d = OpenDisplayFor(native);
    if (!d) return 0;
    std::lock_guard guard(d->lock);
    StopBackend(*d);
    d->closed = true;
    return 0;
}

void HookClose(Display &d) {
    if (d.defaultDisplay || d.closeHooked) return;
    int event = 0, error = 0;
    XFixesQueryExtension(d.native, &event, &error);
    XDamageQueryExtension(d.native, &event, &error);
    if (XExtCodes *codes = XAddExtension(d.native)) {
        XESetCloseDisplay(d.native, codes->extension, Closing);
        d.closeHooked = true;
    }
}

}  // namespace

EGLint StartBackend(Display &d) {
    if (d.local) return EGL_SUCCESS;
    if (d.closed) return EGL_BAD_DISPLAY;
    if (!GetMesa()) return EGL_NOT_INITIALIZED;
    LoadThroughBackend();
    d.loadedLibrary = true;
    if (d.defaultDisplay && kwmIS_ERROR(kwoOS_GetDisplay(&d.native, nullptr))) d.native = nullptr;
    if (!d.native) {
        StopBackend(d);
        return EGL_BAD_DISPLAY;
    }
    const int screen = DefaultScreen(d.native);
    d.depth = DefaultDepth(d.native, screen);
    d.format = d.depth == 16 ? kwvSURF_R5G6B5 : (d.depth == 24 || d.depth == 32) ? kwvSURF_A8R8G8B8 : kwvSURF_UNKNOWN;
    kwtINT visual = 0;
    if (d.format == kwvSURF_UNKNOWN) std::fprintf(stderr, "orb-emu-egl: a screen of depth %d has no configs\n", d.depth);
    if (d.format == kwvSURF_UNKNOWN || kwmIS_ERROR(kwoOS_GetNativeVisualId(d.native, &visual)) ||
        kwmIS_ERROR(kwoOS_InitLocalDisplayInfo(d.native, &d.local))) {
        d.local = nullptr;
        StopBackend(d);
        return EGL_NOT_INITIALIZED;
    }
    d.visualId = visual;
    HookClose(d);
    if (d.configs.empty()) d.configs = ConfigsFor(d.depth);
    return EGL_SUCCESS;
}

void StopBackend(Display &d) {
    if (d.local) {
        UnregisterAll(d);
        kwoOS_DeinitLocalDisplayInfo(d.native, &d.local);
        d.local = nullptr;
    }
    if (d.defaultDisplay && d.native) {
        kwoOS_DestroyDisplay(d.native);
        d.native = nullptr;
    }
    if (d.loadedLibrary) FreeThroughBackend();
    d.loadedLibrary = false;
    CloseOwnConnections(d);
}

void ReleaseSurface(Display &d, Surface &s) {
    UnmapPixmap(d, s);
    if (s.registered && d.local) kwoOS_DestroyDrawable(d.local, s.xid);
    s.registered = false;
    for (kwoSURF *target : {&s.renderTarget, &s.resolveTarget})
        if (*target) {
            kwoSURF_Destroy(*target);
            *target = nullptr;
        }
    if (s.mesa != EGL_NO_SURFACE) GetMesa()->DestroySurface(GetMesa()->display, s.mesa);
    s.mesa = EGL_NO_SURFACE;
}

void ReleaseContext(Display &d, Context &c) {
    if (c.registered && d.local) kwoOS_DestroyContext(d.local, &c);
    c.registered = false;
    if (c.mesa != EGL_NO_CONTEXT) GetMesa()->DestroyContext(GetMesa()->display, c.mesa);
    c.mesa = EGL_NO_CONTEXT;
}

}  // namespace emuegl
