// The peer the comparison measures the backend against: Mesa's EGL on X11
// presenting a GLES window through eglSwapBuffers, as an application would
// without this backend.  It runs as a process of its own on the display in
// DISPLAY (the emulated server's, so that the same proxy counts its
// traffic), driven over its standard input and output by orb_compare:
//
//   it prints  "ready"                 once the window shows its first frame
//   it reads   "frames N"              and presents N frames, each a clear
//                                      to a colour of its own and a swap,
//              "marked N"              the same between two marker calls
//                                      (for strace),
//   it prints  "done SECONDS"          the time the N frames took;
//   it ends at end of input, after tearing everything down.
//
// Usage: orb_peer_egl WIDTH HEIGHT (a window at the screen's origin).
#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "syscall_marker.h"

namespace {

struct Peer {
    Display *dpy = nullptr;
    Window window = 0;
    EGLDisplay egl = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    unsigned frame = 0;

    ~Peer() {
        if (egl != EGL_NO_DISPLAY) {
            eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            if (surface != EGL_NO_SURFACE) eglDestroySurface(egl, surface);
            if (context != EGL_NO_CONTEXT) eglDestroyContext(egl, context);
            eglTerminate(egl);
        }
        if (window) XDestroyWindow(dpy, window);
        if (dpy) XCloseDisplay(dpy);
    }

    bool Open(unsigned width, unsigned height) {
        dpy = XOpenDisplay(nullptr);
        if (!dpy) return Fail("cannot open the X display");
        const int screen = DefaultScreen(dpy);
        XSetWindowAttributes attributes{};
        attributes.background_pixel = BlackPixel(dpy, screen);
        window = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel, &attributes);
        XStoreName(dpy, window, "peer: Mesa EGL, eglSwapBuffers");
        XMapWindow(dpy, window);
        XSync(dpy, False);

        egl = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(dpy));
        if (egl == EGL_NO_DISPLAY || !eglInitialize(egl, nullptr, nullptr)) return Fail("eglInitialize failed");
        const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                                 EGL_RED_SIZE,     8,              EGL_GREEN_SIZE,      8,
                                 EGL_BLUE_SIZE,    8,              EGL_NONE};
        EGLConfig config = nullptr;
        EGLint found = 0;
        if (!eglChooseConfig(egl, wanted, &config, 1, &found) || found < 1) return Fail("no RGB888 window config");
        if (!eglBindAPI(EGL_OPENGL_ES_API)) return Fail("eglBindAPI failed");
        const EGLint gles2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        context = eglCreateContext(egl, config, EGL_NO_CONTEXT, gles2);
        if (context == EGL_NO_CONTEXT) return Fail("eglCreateContext failed");
        surface = eglCreateWindowSurface(egl, config, static_cast<EGLNativeWindowType>(window), nullptr);
        if (surface == EGL_NO_SURFACE) return Fail("eglCreateWindowSurface failed");
        if (!eglMakeCurrent(egl, surface, surface, context)) return Fail("eglMakeCurrent failed");
        glViewport(0, 0, GLsizei(width), GLsizei(height));
        // The first frame makes the swap chain; the counted ones follow it.
        if (!Present()) return false;
        XSync(dpy, False);
        return true;
    }

    bool Present() {
        const float shade = float(frame++ % 64) / 63.0f;
        glClearColor(shade, 0.4f, 1.0f - shade, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        return eglSwapBuffers(egl, surface) || Fail("eglSwapBuffers failed");
    }

    // N frames, then a round trip so that the server has seen them all.
    bool Frames(unsigned n, bool marked, double &seconds) {
        const auto start = std::chrono::steady_clock::now();
        if (marked) bench::MarkFramesBegin();
        for (unsigned i = 0; i < n; ++i)
            if (!Present()) return false;
        if (marked) bench::MarkFramesEnd();
        XSync(dpy, False);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return true;
    }

    static bool Fail(const char *what) {
        std::fprintf(stderr, "orb_peer_egl: %s (EGL error 0x%x)\n", what, unsigned(eglGetError()));
        return false;
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: orb_peer_egl WIDTH HEIGHT\n");
        return 2;
    }
    const unsigned width = unsigned(std::strtoul(argv[1], nullptr, 10));
    const unsigned height = unsigned(std::strtoul(argv[2], nullptr, 10));
    Peer peer;
    if (width == 0 || height == 0 || !peer.Open(width, height)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        unsigned n = 0;
        bool marked = false;
        if (std::sscanf(line, "frames %u", &n) != 1) {
            if (std::sscanf(line, "marked %u", &n) != 1) continue;
            marked = true;
        }
        double seconds = 0;
        if (!peer.Frames(n, marked, seconds)) return 1;
        std::printf("done %.6f\n", seconds);
        std::fflush(stdout);
    }
    return 0;
}
