// orb_unload_client: loads libORB_egl.so by its path as the EGL library
// loads it (dlopen), uses it on two connections of its own to the display
// named by DISPLAY (the EGL library loaded, a DRI connection opened and
// closed, a pixmap mapped through each connection and unmapped), tears it
// all down cleanly, unloads it, and then does what a program goes on doing:
// takes a SIGINT and closes its connections.
//
//   orb_unload_client LIBRARY
//
// It writes one line per step ("unloaded", "still loaded" or "gone",
// "SIGINT reached the program's handler", "closed") and exits 0; a call
// that fails ends it with the status 1 and a line naming the call.  A
// process that calls into an unloaded copy dies of the signal it takes.
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <initializer_list>

#include "kw_os.h"

namespace {

volatile sig_atomic_t programHandlerRan = 0;
void ProgramHandler(int) { programHandlerRan = 1; }

void Say(const char *line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int Fail(const char *call) {
    std::printf("failed: %s\n", call);
    std::fflush(stdout);
    return 1;
}

template <class F>
F Find(void *library, const char *name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    signal(SIGINT, ProgramHandler);
    Display *first = XOpenDisplay(nullptr);
    Display *second = XOpenDisplay(nullptr);
    if (!first || !second) return Fail("XOpenDisplay");

    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) return Fail("dlopen");
    auto load = Find<decltype(&kwoOS_LoadEGLLibrary)>(library, "kwoOS_LoadEGLLibrary");
    auto freeEgl = Find<decltype(&kwoOS_FreeEGLLibrary)>(library, "kwoOS_FreeEGLLibrary");
    auto init = Find<decltype(&kwoOS_InitLocalDisplayInfo)>(library, "kwoOS_InitLocalDisplayInfo");
    auto deinit = Find<decltype(&kwoOS_DeinitLocalDisplayInfo)>(library, "kwoOS_DeinitLocalDisplayInfo");
    auto create = Find<decltype(&kwoOS_CreatePixmap)>(library, "kwoOS_CreatePixmap");
    auto destroy = Find<decltype(&kwoOS_DestroyPixmap)>(library, "kwoOS_DestroyPixmap");
    auto info = Find<decltype(&kwoOS_GetPixmapInfo)>(library, "kwoOS_GetPixmapInfo");
    if (!load || !freeEgl || !init || !deinit || !create || !destroy || !info) return Fail("dlsym");

    kwtHANDLE egl = nullptr;
    if (load(&egl) != kwvSTATUS_OK) return Fail("kwoOS_LoadEGLLibrary");
    kwtPOINTER local = nullptr;
    if (init(first, &local) != kwvSTATUS_OK) return Fail("kwoOS_InitLocalDisplayInfo");
    deinit(first, &local);
    for (Display *dpy : {first, second}) {
        HALNativePixmapType pixmap = 0;
        if (create(dpy, 16, 16, 32, &pixmap) != kwvSTATUS_OK) return Fail("kwoOS_CreatePixmap");
        kwtINT stride = 0;
        kwtPOINTER bits = nullptr;
        if (info(dpy, pixmap, nullptr, nullptr, nullptr, &stride, &bits) != kwvSTATUS_OK || !bits)
            return Fail("kwoOS_GetPixmapInfo");
        info(dpy, pixmap, nullptr, nullptr, nullptr, nullptr, nullptr);
        destroy(dpy, pixmap);
    }
    if (freeEgl(egl) != kwvSTATUS_OK) return Fail("kwoOS_FreeEGLLibrary");
    if (dlclose(library) != 0) return Fail("dlclose");
    Say("unloaded");
    void *again = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
    Say(again ? "still loaded" : "gone");
    if (again) dlclose(again);

    raise(SIGINT);
    if (programHandlerRan) Say("SIGINT reached the program's handler");
    XCloseDisplay(second);
    XCloseDisplay(first);
    Say("closed");
    return 0;
}
