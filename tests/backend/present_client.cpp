// orb_present_client: a direct-rendering client in a process of its own, as
// an application on the board is one.  It opens the display named by
// DISPLAY through the backend, makes a window with a context and a
// drawable, and presents frames of one colour through the swap or the
// generic swap.  It finds the emulated platform through its environment.
//
//   orb_present_client swap|generic X Y WIDTH HEIGHT RRGGBB FRAMES [hold|covered]
//   orb_present_client connect
//
// It writes "presented" once its frames are out (and the X server has them),
// then waits for a line or the end of its input, tears down and exits 0;
// with "hold" it starts one more generic swap, which keeps the hardware
// lock, writes "holding" and waits to be killed; with "covered" a plain
// window lies over the lower right quarter of its own before it binds.
// "connect" only opens and closes the display's DRI connection.  Any
// unexpected status ends it with the status 1 and a line saying which call.
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kw_os.h"
#include "orb_emu.h"
#include "submitting_resolve.h"

namespace {

int Fail(const char *call, kweSTATUS status) {
    std::printf("failed: %s answered %d\n", call, status);
    std::fflush(stdout);
    return 1;
}

void Say(const char *line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Opens the display's DRI connection and closes it again.
int Connect() {
    HALNativeDisplayType dpy = nullptr;
    kweSTATUS s = kwoOS_GetDisplay(&dpy, nullptr);
    if (s != kwvSTATUS_OK || !dpy) return Fail("kwoOS_GetDisplay", s);
    kwtPOINTER local = nullptr;
    if ((s = kwoOS_InitLocalDisplayInfo(dpy, &local)) != kwvSTATUS_OK) return Fail("kwoOS_InitLocalDisplayInfo", s);
    kwoOS_DeinitLocalDisplayInfo(dpy, &local);
    kwoOS_DestroyDisplay(dpy);
    return 0;
}

// A plain window over the lower right quarter of the window at (x, y).
void Cover(Display *dpy, int x, int y, int width, int height) {
    const int screen = DefaultScreen(dpy);
    Window cover = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), x + width / 2, y + height / 2,
                                       unsigned(width), unsigned(height), 0, BlackPixel(dpy, screen), 0x404040);
    XMapRaised(dpy, cover);
    XSync(dpy, False);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::string(argv[1]) == "connect") return Connect();
    if (argc < 8) {
        std::fprintf(stderr, "usage: %s swap|generic X Y WIDTH HEIGHT RRGGBB FRAMES [hold|covered]\n", argv[0]);
        return 2;
    }
    const bool generic = std::string(argv[1]) == "generic";
    const int x = std::atoi(argv[2]), y = std::atoi(argv[3]), width = std::atoi(argv[4]), height = std::atoi(argv[5]);
    const std::uint32_t colour = 0xff000000u | std::uint32_t(std::strtoul(argv[6], nullptr, 16));
    const int frames = std::atoi(argv[7]);
    const bool hold = argc > 8 && std::string(argv[8]) == "hold";
    const bool covered = argc > 8 && std::string(argv[8]) == "covered";

    HALNativeDisplayType dpy = nullptr;
    kweSTATUS s = kwoOS_GetDisplay(&dpy, nullptr);
    if (s != kwvSTATUS_OK || !dpy) return Fail("kwoOS_GetDisplay", s);
    kwtPOINTER local = nullptr;
    if ((s = kwoOS_InitLocalDisplayInfo(dpy, &local)) != kwvSTATUS_OK) return Fail("kwoOS_InitLocalDisplayInfo", s);
    HALNativeWindowType window = 0;
    if ((s = kwoOS_CreateWindow(dpy, x, y, width, height, &window)) != kwvSTATUS_OK)
        return Fail("kwoOS_CreateWindow", s);
    kwoOS_ShowWindow(dpy, window);
    XSync(dpy, False);
    if (covered) Cover(dpy, x, y, width, height);
    kwtPOINTER context = &window;  // any key of this process's own
    if ((s = kwoOS_CreateContext(local, context)) != kwvSTATUS_OK) return Fail("kwoOS_CreateContext", s);
    if ((s = kwoOS_CreateDrawable(local, window)) != kwvSTATUS_OK) return Fail("kwoOS_CreateDrawable", s);
    if ((s = kwoOS_MakeCurrent(local, window, window, context, nullptr)) != kwvSTATUS_OK)
        return Fail("kwoOS_MakeCurrent", s);

    kwoSURF render = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_A8R8G8B8, kwtUINT(width), kwtUINT(height));
    kwoSURF resolve = orbemu::CreateSurface(kwvSURF_BITMAP, kwvSURF_A8R8G8B8, kwtUINT(width), kwtUINT(height));
    void *bits = orbemu::Describe(resolve)->cpu;
    auto present = [&](std::uint32_t argb, bool complete) {
        orbemu::FillSurface(render, argb);
        kwtUINT w = kwtUINT(width), h = kwtUINT(height);
        if (!generic) return kwoOS_SwapBuffers(local, window, render, resolve, bits, &w, &h);
        kweSTATUS status = kwoOS_SwapBuffersGeneric_Async(local, window, render, resolve, bits, &w, &h,
                                                          ResolveAndSubmit);
        if (status == kwvSTATUS_OK && complete) status = kwoOS_DrawSurface(local, window);
        return status;
    };
    // Frames of other colours first, the client's own colour last.
    for (int frame = 0; frame < frames; ++frame) {
        const std::uint32_t argb = frame + 1 == frames ? colour : 0xff000000u | std::uint32_t(frame * 0x010203);
        if ((s = present(argb, true)) != kwvSTATUS_OK) return Fail(generic ? "the generic swap" : "kwoOS_SwapBuffers", s);
    }
    XSync(dpy, False);
    if (hold) {
        if ((s = present(colour, false)) != kwvSTATUS_OK) return Fail("the held generic swap", s);
        Say("holding");
        for (;;) pause();
    }
    Say("presented");
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }

    kwoSURF_Destroy(render);
    kwoSURF_Destroy(resolve);
    kwoOS_DestroyDrawable(local, window);
    kwoOS_DestroyContext(local, context);
    kwoOS_DeinitLocalDisplayInfo(dpy, &local);
    kwoOS_DestroyWindow(dpy, window);
    kwoOS_DestroyDisplay(dpy);
    return 0;
}
