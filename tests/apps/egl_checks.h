// What the suite's own EGL programs share: a check that counts what went
// wrong, a mapped window, a window config of the screen's visual, and
// frames of one colour presented, the connection and the verdict.
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

namespace eglchecks {

inline int failures = 0;

inline void Expect(bool ok, const char *what) {
    if (ok) return;
    std::printf("FAILED: %s (EGL error 0x%x)\n", what, unsigned(eglGetError()));
    ++failures;
}

inline Window MakeWindow(Display *dpy, int x, int y, unsigned width, unsigned height) {
    XSetWindowAttributes attributes{};
    attributes.background_pixel = BlackPixel(dpy, DefaultScreen(dpy));
    const Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, width, height, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWBackPixel, &attributes);
    XMapWindow(dpy, w);
    XSync(dpy, False);
    return w;
}

inline EGLConfig ChooseWindowConfig(EGLDisplay egl, Display *dpy, EGLint renderable = EGL_OPENGL_ES2_BIT) {
    const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, renderable,
                             EGL_RED_SIZE, 1, EGL_GREEN_SIZE, 1, EGL_BLUE_SIZE, 1, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint found = 0;
    Expect(eglChooseConfig(egl, wanted, &config, 1, &found) && found == 1, "a window config");
    EGLint visual = 0;
    Expect(eglGetConfigAttrib(egl, config, EGL_NATIVE_VISUAL_ID, &visual), "the config's visual");
    XVisualInfo templ{};
    templ.visualid = VisualID(visual);
    int count = 0;
    XVisualInfo *info = XGetVisualInfo(dpy, VisualIDMask, &templ, &count);
    Expect(info && count == 1 && info->depth == DefaultDepth(dpy, DefaultScreen(dpy)),
           "the config's visual is one of the screen's, of its depth");
    if (info) XFree(info);
    return config;
}

inline void Frames(EGLDisplay egl, EGLSurface s, float red, float green, float blue, int n) {
    for (int i = 0; i < n; ++i) {
        glClearColor(red, green, blue * float(i + 1) / float(n), 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        Expect(eglSwapBuffers(egl, s), "a swap");
    }
}

// The program's connection, or null (a failure).
inline Display *OpenDisplay() {
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::printf("FAILED: cannot open the X display\n");
        ++failures;
    }
    return dpy;
}

// What the program says last, and its exit status.
inline int Verdict() {
    std::printf("%s\n", failures ? "some checks failed" : "every check held");
    return failures ? 1 : 0;
}

}  // namespace eglchecks
