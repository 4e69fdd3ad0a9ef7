// A program of the suite's own for what glmark2 and es2gears do not use:
// two windows with a context each, a surface and a context destroyed while
// current, EGL_DEFAULT_DISPLAY beside the program's own display, the
// platform display, eglGetProcAddress, and eglTerminate after XCloseDisplay
// (then a new connection, which may have the old one's address).  Every
// frame it presents is judged by the library's checker (the test asks for
// every frame).  It prints what went wrong and exits 1, or exits 0.
#include <cstdio>

#include "egl_checks.h"

namespace {

using eglchecks::ChooseWindowConfig, eglchecks::Expect, eglchecks::Frames, eglchecks::MakeWindow;

void TwoWindowsAndDestroyedWhileCurrent(Display *dpy) {
    // The platform calls as programs find them: through eglGetProcAddress.
    auto platformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    auto platformWindowSurface = reinterpret_cast<PFNEGLCREATEPLATFORMWINDOWSURFACEEXTPROC>(
        eglGetProcAddress("eglCreatePlatformWindowSurfaceEXT"));
    if (!platformDisplay || !platformWindowSurface) {
        Expect(false, "the platform calls through eglGetProcAddress");
        return;
    }
    EGLDisplay egl = platformDisplay(EGL_PLATFORM_X11_EXT, dpy, nullptr);
    Expect(egl != EGL_NO_DISPLAY && egl == eglGetDisplay(dpy), "one EGL display for the connection, both ways");
    EGLint major = 0, minor = 0;
    Expect(eglInitialize(egl, &major, &minor) && major == 1 && minor >= 4, "EGL 1.4 at least");
    const EGLConfig config = ChooseWindowConfig(egl, dpy);
    const EGLint gles2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext first = eglCreateContext(egl, config, EGL_NO_CONTEXT, gles2);
    EGLContext second = eglCreateContext(egl, config, first, gles2);
    Expect(first != EGL_NO_CONTEXT && second != EGL_NO_CONTEXT, "two contexts");
    const Window a = MakeWindow(dpy, 20, 20, 160, 120), b = MakeWindow(dpy, 300, 40, 200, 100);
    EGLSurface sa = eglCreateWindowSurface(egl, config, EGLNativeWindowType(a), nullptr);
    EGLSurface sb = platformWindowSurface(egl, config, const_cast<Window *>(&b), nullptr);
    Expect(sa != EGL_NO_SURFACE && sb != EGL_NO_SURFACE, "two window surfaces");
    Expect(eglCreateWindowSurface(egl, config, EGLNativeWindowType(a), nullptr) == EGL_NO_SURFACE &&
               eglGetError() == EGL_BAD_ALLOC, "a second surface for a window is refused");
    EGLint width = 0, height = 0;
    Expect(eglQuerySurface(egl, sb, EGL_WIDTH, &width) && eglQuerySurface(egl, sb, EGL_HEIGHT, &height) &&
               width == 200 && height == 100, "the surface has its window's size");
    Expect(reinterpret_cast<void *>(eglGetProcAddress("eglSwapBuffers")) == reinterpret_cast<void *>(&eglSwapBuffers),
           "eglGetProcAddress gives the library's own EGL calls");
    auto clear = reinterpret_cast<void (*)(GLbitfield)>(eglGetProcAddress("glClear"));
    Expect(clear != nullptr, "eglGetProcAddress gives GL calls");

    for (int round = 0; round < 3; ++round) {  // the two windows in turn, each with its context
        Expect(eglMakeCurrent(egl, sa, sa, first), "window a current");
        Frames(egl, sa, 0.8f, 0.1f, 0.2f, 2);
        Expect(eglMakeCurrent(egl, sb, sb, second), "window b current");
        Frames(egl, sb, 0.1f, 0.7f, 0.3f, 2);
    }
    Expect(eglSwapInterval(egl, 0) && eglSwapInterval(egl, 1), "any swap interval is taken");

    // Destroyed while current: it stays current, but its handle is gone.
    Expect(eglMakeCurrent(egl, sa, sa, first), "window a current again");
    Expect(eglDestroySurface(egl, sa), "destroying the current surface");
    Expect(eglGetCurrentSurface(EGL_DRAW) == sa, "a destroyed surface stays current");
    clear(GL_COLOR_BUFFER_BIT);
    Expect(!eglSwapBuffers(egl, sa) && eglGetError() == EGL_BAD_SURFACE, "its swaps are refused");
    Expect(eglDestroyContext(egl, second), "destroying a context not current");
    Expect(eglMakeCurrent(egl, sb, sb, first), "another window current in its place");
    Frames(egl, sb, 0.9f, 0.9f, 0.1f, 2);
    sa = eglCreateWindowSurface(egl, config, EGLNativeWindowType(a), nullptr);
    Expect(sa != EGL_NO_SURFACE, "a new surface for the window once the old one is released");
    Expect(eglMakeCurrent(egl, sa, sa, first), "the new surface current");
    Frames(egl, sa, 0.2f, 0.3f, 0.9f, 2);
    Expect(eglDestroyContext(egl, first), "destroying the current context");
    Frames(egl, sa, 0.5f, 0.2f, 0.6f, 1);  // still current, so it still presents
    Expect(eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), "releasing the thread");
    Expect(eglGetCurrentContext() == EGL_NO_CONTEXT, "nothing current");

    // The program closes its connection with the EGL display still up and
    // one of its surfaces current; EGL is terminated afterwards.
    EGLContext last = eglCreateContext(egl, config, EGL_NO_CONTEXT, gles2);
    Expect(eglMakeCurrent(egl, sb, sb, last), "window b current before the connection closes");
    Frames(egl, sb, 0.3f, 0.3f, 0.3f, 1);
    XCloseDisplay(dpy);
    Expect(!eglSwapBuffers(egl, sb) && eglGetError() == EGL_BAD_NATIVE_WINDOW,
           "a swap after the connection closed is refused");
    Expect(eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), "releasing after the close");
    Expect(eglTerminate(egl), "eglTerminate after XCloseDisplay");
}

void DefaultDisplay() {
    EGLDisplay egl = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    Expect(egl != EGL_NO_DISPLAY && eglInitialize(egl, nullptr, nullptr), "EGL_DEFAULT_DISPLAY initialises");
    EGLint count = 0;
    Expect(eglGetConfigs(egl, nullptr, 0, &count) && count > 0, "it has configs");
    Expect(eglTerminate(egl), "and terminates");
}

void AfterTheClose() {
    Display *dpy = XOpenDisplay(nullptr);
    Expect(dpy != nullptr, "a new connection");
    if (!dpy) return;
    EGLDisplay egl = eglGetDisplay(dpy);
    Expect(eglInitialize(egl, nullptr, nullptr), "its EGL display initialises");
    const EGLConfig config = ChooseWindowConfig(egl, dpy);
    const EGLint gles2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext c = eglCreateContext(egl, config, EGL_NO_CONTEXT, gles2);
    const Window w = MakeWindow(dpy, 40, 200, 240, 160);
    EGLSurface s = eglCreateWindowSurface(egl, config, EGLNativeWindowType(w), nullptr);
    Expect(s != EGL_NO_SURFACE && eglMakeCurrent(egl, s, s, c), "a window surface on it, current");
    Frames(egl, s, 0.6f, 0.4f, 0.2f, 3);
    Expect(eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), "released");
    Expect(eglTerminate(egl), "terminated before the close");
    XCloseDisplay(dpy);
}

}  // namespace

int main() {
    Display *dpy = eglchecks::OpenDisplay();
    if (!dpy) return eglchecks::Verdict();
    TwoWindowsAndDestroyedWhileCurrent(dpy);
    DefaultDisplay();
    AfterTheClose();
    return eglchecks::Verdict();
}
