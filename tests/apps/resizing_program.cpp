// A program of the suite's own that resizes its window as a toolkit does
// and draws its next frame at the window's new size: growing past the last
// frame and shrinking, the resize followed where the library is called
// first after it (eglQuerySurface, which must answer the new size at once;
// eglMakeCurrent; or only the swap, whose frame then still has the old
// size).  Each frame fills the viewport with one colour and its top-left
// quarter with another, so that a frame drawn at another size than the
// window's shows wrong.  For each size it prints
//
//   size WxH from frame F
//
// where frame F of the surface is the first the library's checker must
// judge right at that size (the test asks for every frame).  At the end its
// window goes before the surface.  It prints what went wrong and exits 1,
// or exits 0.
#include <cstdio>

#include "egl_checks.h"

namespace {

using eglchecks::ChooseWindowConfig, eglchecks::Expect, eglchecks::MakeWindow;

enum class FollowedBy { kQuery, kMakeCurrent, kSwap };

struct Step {
    unsigned width, height;
    FollowedBy by;
};

// From the window's first size, 160x120.
const Step kSteps[] = {
    {300, 200, FollowedBy::kQuery},        // grows past the last frame
    {420, 330, FollowedBy::kMakeCurrent},  // grows again
    {200, 150, FollowedBy::kQuery},        // shrinks
    {480, 360, FollowedBy::kSwap},         // grows, the library told only by the swap
    {250, 180, FollowedBy::kMakeCurrent},  // shrinks
};

class ResizingWindow {
public:
    ResizingWindow(Display *dpy, EGLDisplay egl, EGLConfig config, EGLContext context)
        : dpy_(dpy), egl_(egl), context_(context), window_(MakeWindow(dpy, 30, 30, 160, 120)) {
        surface_ = eglCreateWindowSurface(egl, config, EGLNativeWindowType(window_), nullptr);
        Expect(surface_ != EGL_NO_SURFACE && eglMakeCurrent(egl, surface_, surface_, context),
               "a window surface, current");
    }

    // The surface's size as eglQuerySurface answers it.
    bool Sized(unsigned width, unsigned height) const {
        EGLint w = 0, h = 0;
        return eglQuerySurface(egl_, surface_, EGL_WIDTH, &w) && eglQuerySurface(egl_, surface_, EGL_HEIGHT, &h) &&
               EGLint(width) == w && EGLint(height) == h;
    }

    void Resize(const Step &step) {
        XResizeWindow(dpy_, window_, step.width, step.height);
        XSync(dpy_, False);
        if (step.by == FollowedBy::kQuery) {
            Expect(Sized(step.width, step.height), "eglQuerySurface answers the window's new size at once");
        } else if (step.by == FollowedBy::kMakeCurrent) {
            Expect(eglMakeCurrent(egl_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) &&
                       eglMakeCurrent(egl_, surface_, surface_, context_),
                   "the surface current again after the resize");
        }
        // The first frame after a resize the library learns of only at the
        // swap still has the old size.
        std::printf("size %ux%u from frame %u\n", step.width, step.height,
                    frames_ + (step.by == FollowedBy::kSwap ? 2 : 1));
        std::fflush(stdout);
        Frames(step.width, step.height, step.by == FollowedBy::kSwap ? 3 : 2);
    }

    // Frames drawn at the size the program believes its window has, as a
    // toolkit draws them from the size its ConfigureNotify gave.
    void Frames(unsigned width, unsigned height, int n) {
        for (int i = 0; i < n; ++i) {
            glViewport(0, 0, GLsizei(width), GLsizei(height));
            glDisable(GL_SCISSOR_TEST);
            glClearColor(0.2f, 0.4f, 0.1f * float(i + 1), 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            glEnable(GL_SCISSOR_TEST);
            glScissor(0, GLint(height / 2), GLsizei(width / 2), GLsizei(height - height / 2));
            glClearColor(0.9f, 0.8f, 0.1f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            Expect(eglSwapBuffers(egl_, surface_), "a swap");
            ++frames_;
        }
        Expect(Sized(width, height), "the surface has the window's size after its frames");
    }

    // The window goes first, as a toolkit may let it: its surface still
    // answers, and no X error comes of it.
    ~ResizingWindow() {
        XDestroyWindow(dpy_, window_);
        XSync(dpy_, False);
        EGLint width = 0;
        Expect(eglQuerySurface(egl_, surface_, EGL_WIDTH, &width) && width > 0,
               "a surface whose window has gone still answers its size");
        Expect(eglMakeCurrent(egl_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) &&
                   eglDestroySurface(egl_, surface_),
               "the surface released and destroyed");
    }

private:
    Display *dpy_;
    EGLDisplay egl_;
    EGLContext context_;
    Window window_;
    EGLSurface surface_ = EGL_NO_SURFACE;
    unsigned frames_ = 0;
};

}  // namespace

int main() {
    Display *dpy = eglchecks::OpenDisplay();
    if (!dpy) return eglchecks::Verdict();
    EGLDisplay egl = eglGetDisplay(dpy);
    Expect(eglInitialize(egl, nullptr, nullptr), "EGL initialises");
    const EGLConfig config = ChooseWindowConfig(egl, dpy);
    const EGLint gles2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(egl, config, EGL_NO_CONTEXT, gles2);
    Expect(context != EGL_NO_CONTEXT, "a context");
    {
        ResizingWindow w(dpy, egl, config, context);
        std::printf("size 160x120 from frame 1\n");
        std::fflush(stdout);
        w.Frames(160, 120, 2);
        for (const Step &step : kSteps) w.Resize(step);
    }
    Expect(eglDestroyContext(egl, context) && eglTerminate(egl), "EGL terminated");
    XCloseDisplay(dpy);
    return eglchecks::Verdict();
}
