// A program of the suite's own for pixmap surfaces and eglCopyBuffers: GLES
// renders into pixmaps of depth 24 and 32 over what X drew there, X draws
// between GL's rendering, the frame is copied into another pixmap and from
// there into a window, and every pixel is read back through X (XGetImage of
// the pixmaps and of the window on the screen).  EGL's errors for bad
// pixmaps, configs, attributes and surfaces, and a pixmap freed before its
// surface.  It prints what went wrong and exits 1, or exits 0.
#include <cstdio>
#include <vector>

#include "egl_checks.h"

namespace {

using eglchecks::Expect, eglchecks::MakeWindow;

// Raised by CountError and read once at the end of main, where a single X error fails the program.
int xErrors = 0;
// Replaces Xlib's default handler, which ends the process at the first error. Returning lets the
// checks run on; Xlib ignores the value returned.
int CountError(Display *, XErrorEvent *e) {
    std::printf("X error %d of request %d\n", e->error_code, e->request_code);
    ++xErrors;
    return 0;
}

// The spots checked below follow from this size. X counts rows from the top and GL from the
// bottom, so GL row g is X row 47 - g.
constexpr unsigned kWidth = 64, kHeight = 48;

// A pixel of a drawable as X has it, its colour bits only.
unsigned long PixelAt(Display *dpy, Drawable d, int x, int y) {
    XImage *image = XGetImage(dpy, d, x, y, 1, 1, AllPlanes, ZPixmap);
    // No masked pixel can equal ~0ul, so a failed read counts as a mismatch whatever colour was
    // expected.
    if (!image) return ~0ul;
    // At depth 32 the top byte holds alpha. Dropping it lets the same expected colours serve both
    // depths.
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return pixel;
}

// A pixel to check, in X's coordinates with the top row 0. The colour is 0xRRGGBB, and `what`
// names it in the failure message.
struct Spot {
    int x, y;
    unsigned long rgb;
    const char *what;
};
// Reads each spot from the X server on its own and goes on after a mismatch, so one call can
// report several wrong pixels.
void ExpectPixels(Display *dpy, Drawable d, std::initializer_list<Spot> spots, const char *where) {
    for (const Spot &s : spots) {
        const unsigned long got = PixelAt(dpy, d, s.x, s.y);
        if (got == s.rgb) continue;
        std::printf("FAILED: %s at (%d, %d) of %s: 0x%06lx, not 0x%06lx\n", s.what, s.x, s.y, where, got, s.rgb);
        ++eglchecks::failures;
    }
}

void Fill(Display *dpy, Drawable d, unsigned long rgb, int x, int y, unsigned w, unsigned h) {
    // A GC fits only drawables of the depth it was made for, so each fill makes one for its own
    // drawable.
    GC gc = XCreateGC(dpy, d, 0, nullptr);
    // The colour goes in as a raw pixel value without a colormap lookup. On a pixmap of depth 32
    // this leaves the alpha byte 0.
    XSetForeground(dpy, gc, rgb);
    XFillRectangle(dpy, d, gc, x, y, w, h);
    XFreeGC(dpy, gc);
}

// Paints a rectangle in GL's window coordinates (the bottom row is 0).
void GlRectangle(int x, int y, int w, int h, float r, float g, float b) {
    // glClear ignores the viewport but obeys the scissor box, so a clear can paint a rectangle
    // without a shader. The test is switched off again so that a later plain glClear covers the
    // whole surface.
    glEnable(GL_SCISSOR_TEST);
    glScissor(x, y, w, h);
    glClearColor(r, g, b, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
}

EGLConfig PixmapConfig(EGLDisplay egl, Pixmap match, EGLint alpha) {
    // The pixmap's XID travels as an attribute value. EGL_ALPHA_SIZE is a minimum, so a request
    // for 0 may also return configs with alpha, which is why the loop below tests a >= alpha.
    const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PIXMAP_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                             EGL_MATCH_NATIVE_PIXMAP, EGLint(match), EGL_ALPHA_SIZE, alpha, EGL_NONE};
    EGLConfig configs[64];
    EGLint found = 0;
    Expect(eglChooseConfig(egl, wanted, configs, 64, &found) && found > 0, "configs that match the pixmap");
    for (EGLint i = 0; i < found; ++i) {
        // These starting values fail the check by themselves if a query leaves them untouched.
        EGLint types = 0, a = -1;
        eglGetConfigAttrib(egl, configs[i], EGL_SURFACE_TYPE, &types);
        eglGetConfigAttrib(egl, configs[i], EGL_ALPHA_SIZE, &a);
        Expect((types & EGL_PIXMAP_BIT) && a >= alpha, "each renders into pixmaps, with the alpha asked for");
    }
    // The first config is the best match in EGL's sorting order. With none found the caller gets
    // nullptr, and its own checks for a context and a surface then report the failure.
    return found > 0 ? configs[0] : nullptr;
}

// GL renders over what X drew, X draws between GL's rendering, and the
// frame is copied into another pixmap and from there into a window of the
// screen's depth (0: none).
void RenderIntoAPixmap(EGLDisplay egl, Display *dpy, unsigned depth, EGLint alpha, Window window) {
    std::printf("depth %u\n", depth);
    const Pixmap pixmap = XCreatePixmap(dpy, DefaultRootWindow(dpy), kWidth, kHeight, depth);
    Fill(dpy, pixmap, 0x00ff00, 0, 0, kWidth, kHeight);  // kept where GL does not render
    const EGLConfig config = PixmapConfig(egl, pixmap, alpha);
    const EGLint gles2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(egl, config, EGL_NO_CONTEXT, gles2);
    EGLSurface surface = eglCreatePixmapSurface(egl, config, pixmap, nullptr);
    Expect(context != EGL_NO_CONTEXT && surface != EGL_NO_SURFACE, "a pixmap surface and a context");
    EGLint width = 0, height = 0, buffer = 0;
    Expect(eglQuerySurface(egl, surface, EGL_WIDTH, &width) && eglQuerySurface(egl, surface, EGL_HEIGHT, &height) &&
               width == int(kWidth) && height == int(kHeight), "the surface has the pixmap's size");
    Expect(eglQuerySurface(egl, surface, EGL_RENDER_BUFFER, &buffer) && buffer == EGL_SINGLE_BUFFER,
           "a pixmap surface is single-buffered");
    // The refusal is tested first, since eglGetError speaks of the latest call and also resets the
    // error.
    Expect(eglCreatePixmapSurface(egl, config, pixmap, nullptr) == EGL_NO_SURFACE && eglGetError() == EGL_BAD_ALLOC,
           "a second surface for the pixmap is refused");
    Expect(!eglBindTexImage(egl, surface, EGL_BACK_BUFFER) && eglGetError() == EGL_BAD_MATCH,
           "a pixmap surface is no texture");

    Expect(eglMakeCurrent(egl, surface, surface, context), "the pixmap surface current");
    // GL rows 24 to 47 are X rows 0 to 23. So (31, 23) is the last red pixel, while (32, 0) and
    // (0, 24) lie just outside and must still be green.
    GlRectangle(0, 24, 32, 24, 1.0f, 0.0f, 0.0f);  // its top left quarter red
    // XGetImage knows nothing of GL's queue, so the rendering has to be complete before X reads
    // the pixmap.
    Expect(eglWaitClient(), "waiting for GL");
    ExpectPixels(dpy, pixmap, {{0, 0, 0xff0000, "GL's red"}, {31, 23, 0xff0000, "GL's red"},
                               {32, 0, 0x00ff00, "X's green"}, {0, 24, 0x00ff00, "X's green"}}, "the pixmap");

    Fill(dpy, pixmap, 0x0000ff, 40, 30, 8, 8);  // X draws; GL then renders beside it
    // Orders X's fill before the GL rendering that follows. Without it the two could reach the
    // pixmap in either order.
    Expect(eglWaitNative(EGL_CORE_NATIVE_ENGINE), "waiting for X");
    // GL rows 0 to 7 are X rows 40 to 47, so yellow is looked for at (0, 47). The blue square
    // covers columns 40 to 47 and rows 30 to 37, clear of it.
    GlRectangle(0, 0, 16, 8, 1.0f, 1.0f, 0.0f);  // the bottom left corner yellow
    Expect(eglWaitGL(), "waiting for GL again");
    ExpectPixels(dpy, pixmap, {{0, 47, 0xffff00, "GL's yellow"}, {40, 30, 0x0000ff, "X's blue"},
                               {47, 37, 0x0000ff, "X's blue"}, {0, 0, 0xff0000, "GL's red, still"},
                               {60, 10, 0x00ff00, "X's green, still"}}, "the pixmap");

    // Nothing is drawn into this pixmap first, so the colours found in it must have come through
    // eglCopyBuffers.
    const Pixmap copy = XCreatePixmap(dpy, DefaultRootWindow(dpy), kWidth, kHeight, depth);
    Expect(eglCopyBuffers(egl, surface, copy), "the surface copied into another pixmap");
    ExpectPixels(dpy, copy, {{0, 0, 0xff0000, "red"}, {0, 47, 0xffff00, "yellow"}, {44, 34, 0x0000ff, "blue"},
                             {60, 10, 0x00ff00, "green"}}, "the copy");
    // XCopyArea needs source and destination of equal depth, so main passes a window for depth 24
    // and 0 for depth 32.
    if (window) {
        GC gc = XCreateGC(dpy, window, 0, nullptr);
        XCopyArea(dpy, copy, window, gc, 0, 0, kWidth, kHeight, 0, 0);
        XFreeGC(dpy, gc);
        ExpectPixels(dpy, window, {{0, 0, 0xff0000, "red"}, {0, 47, 0xffff00, "yellow"}, {44, 34, 0x0000ff, "blue"},
                                   {60, 10, 0x00ff00, "green"}}, "the window the copy was copied into");
    }

    // An eglSwapBuffers is a flush for a pixmap surface.
    GlRectangle(48, 40, 16, 8, 1.0f, 1.0f, 1.0f);
    // No eglWaitClient follows: the swap alone must bring the white into the pixmap. GL rows 40 to
    // 47 are X rows 0 to 7, which puts white at (63, 0).
    Expect(eglSwapBuffers(egl, surface), "a swap of the pixmap surface");
    ExpectPixels(dpy, pixmap, {{63, 0, 0xffffff, "GL's white"}}, "the pixmap after the swap");

    // Leaving the surface finishes its rendering; the pixmap freed first.
    GlRectangle(48, 0, 16, 8, 0.0f, 1.0f, 1.0f);
    // Neither a wait nor a swap comes before this, so the cyan at (63, 47) shows that releasing
    // the context completed the rendering.
    Expect(eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), "releasing the thread");
    ExpectPixels(dpy, pixmap, {{63, 47, 0x00ffff, "GL's cyan"}}, "the pixmap after the release");
    XFreePixmap(dpy, pixmap);
    // Makes the server process the free before the surface is used again.
    XSync(dpy, False);
    Expect(eglMakeCurrent(egl, surface, surface, context), "the surface of a freed pixmap current");
    // Renders with the pixmap's XID already gone. There is nothing left to read back; the EGL
    // calls must succeed and main's count of X errors must stay 0.
    glClear(GL_COLOR_BUFFER_BIT);
    Expect(eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), "and released");
    Expect(eglDestroySurface(egl, surface) && eglDestroyContext(egl, context), "the surface destroyed after its pixmap");
    XFreePixmap(dpy, copy);
}

// Feeds EGL handles that are wrong in one way at a time and compares the exact error codes. Main's
// final check also covers these calls, so EGL has to refuse them without an X error reaching
// CountError.
void Errors(EGLDisplay egl, Display *dpy, Window window) {
    const Pixmap rgb = XCreatePixmap(dpy, DefaultRootWindow(dpy), 8, 8, 24);
    const Pixmap argb = XCreatePixmap(dpy, DefaultRootWindow(dpy), 8, 8, 32);
    const Pixmap deep16 = XCreatePixmap(dpy, DefaultRootWindow(dpy), 8, 8, 16);
    const Pixmap freed = XCreatePixmap(dpy, DefaultRootWindow(dpy), 8, 8, 24);
    XFreePixmap(dpy, freed);
    XSync(dpy, False);
    const EGLConfig config = PixmapConfig(egl, rgb, 0);
    // An alpha size of 0 alone would admit configs with alpha. Asking for 24 buffer bits sorts the
    // smaller buffers first, and the attribute query then confirms that the one config taken has
    // no alpha.
    const EGLint noAlpha[] = {EGL_SURFACE_TYPE, EGL_PIXMAP_BIT, EGL_ALPHA_SIZE, 0, EGL_BUFFER_SIZE, 24, EGL_NONE};
    EGLConfig opaque = nullptr;
    EGLint found = 0;
    EGLint opaqueAlpha = -1;
    Expect(eglChooseConfig(egl, noAlpha, &opaque, 1, &found) && found == 1 &&
               eglGetConfigAttrib(egl, opaque, EGL_ALPHA_SIZE, &opaqueAlpha) && opaqueAlpha == 0,
           "a config without alpha");

    struct Case {
        const char *what;
        EGLConfig config;
        Pixmap pixmap;
        const EGLint *attributes;
        EGLint error;
    };
    const EGLint badAttribute[] = {EGL_WIDTH, 8, EGL_NONE};
    // Windows and pixmaps share one space of XIDs, so the cast window is a live resource of the
    // wrong kind, unlike the freed pixmap, whose XID names nothing.
    for (const Case &c : {Case{"a window for a pixmap", config, Pixmap(window), nullptr, EGL_BAD_NATIVE_PIXMAP},
                          Case{"a pixmap freed", config, freed, nullptr, EGL_BAD_NATIVE_PIXMAP},
                          Case{"no pixmap", config, 0, nullptr, EGL_BAD_NATIVE_PIXMAP},
                          Case{"a pixmap of 16 bits for a config of 8-8-8", config, deep16, nullptr, EGL_BAD_MATCH},
                          Case{"a pixmap with alpha for a config without", opaque, argb, nullptr, EGL_BAD_MATCH},
                          Case{"an attribute of pbuffers", config, rgb, badAttribute, EGL_BAD_ATTRIBUTE},
                          Case{"no config", nullptr, rgb, nullptr, EGL_BAD_CONFIG}}) {
        const bool refused = eglCreatePixmapSurface(egl, c.config, c.pixmap, c.attributes) == EGL_NO_SURFACE;
        // Read once into a local, because eglGetError resets the error and the message below needs
        // the value too.
        const EGLint error = eglGetError();
        if (refused && error == c.error) continue;
        std::printf("FAILED: %s: error 0x%x, not 0x%x\n", c.what, unsigned(error), unsigned(c.error));
        ++eglchecks::failures;
    }
    const EGLint match16[] = {EGL_MATCH_NATIVE_PIXMAP, EGLint(deep16), EGL_NONE};
    const EGLint matchFreed[] = {EGL_MATCH_NATIVE_PIXMAP, EGLint(freed), EGL_NONE};
    // A live pixmap that no config fits is a successful call with a count of 0, whereas a freed
    // one makes the call itself fail. `opaque` is just an output slot here, its earlier value no
    // longer needed.
    Expect(eglChooseConfig(egl, match16, &opaque, 1, &found) && found == 0, "no config renders a pixmap of 16 bits");
    Expect(!eglChooseConfig(egl, matchFreed, &opaque, 1, &found) && eglGetError() == EGL_BAD_NATIVE_PIXMAP,
           "a freed pixmap matches nothing");

    // This works only because the cases above that named `rgb` were refused: a pixmap takes one
    // surface at a time.
    EGLSurface surface = eglCreatePixmapSurface(egl, config, rgb, nullptr);
    Expect(surface != EGL_NO_SURFACE, "a surface of the pixmap of depth 24");
    struct Copy {
        const char *what;
        EGLSurface surface;
        Pixmap pixmap;
        EGLint error;
    };
    for (const Copy &c : {Copy{"into a freed pixmap", surface, freed, EGL_BAD_NATIVE_PIXMAP},
                          Copy{"into a window", surface, Pixmap(window), EGL_BAD_NATIVE_PIXMAP},
                          Copy{"into a pixmap of 16 bits", surface, deep16, EGL_BAD_MATCH},
                          Copy{"of no surface", EGL_NO_SURFACE, rgb, EGL_BAD_SURFACE}}) {
        const bool refused = !eglCopyBuffers(egl, c.surface, c.pixmap);
        const EGLint error = eglGetError();
        if (refused && error == c.error) continue;
        std::printf("FAILED: a copy %s: error 0x%x, not 0x%x\n", c.what, unsigned(error), unsigned(c.error));
        ++eglchecks::failures;
    }
    Expect(eglDestroySurface(egl, surface), "destroying it");
    // The surface was not current, so destroying it ended its handle at once.
    Expect(!eglCopyBuffers(egl, surface, rgb) && eglGetError() == EGL_BAD_SURFACE, "no copy of a destroyed surface");
    // `freed` is left out, as freeing it twice would raise an X error and fail the run.
    for (Pixmap p : {rgb, argb, deep16}) XFreePixmap(dpy, p);
}

}  // namespace

int main() {
    Display *dpy = eglchecks::OpenDisplay();
    if (!dpy) return eglchecks::Verdict();
    XSetErrorHandler(CountError);
    EGLDisplay egl = eglGetDisplay(dpy);
    Expect(eglInitialize(egl, nullptr, nullptr), "EGL initialised");
    const Window window = MakeWindow(dpy, 10, 10, kWidth, kHeight);
    RenderIntoAPixmap(egl, dpy, 24, 0, window);
    RenderIntoAPixmap(egl, dpy, 32, 8, 0);
    Errors(egl, dpy, window);
    Expect(eglTerminate(egl), "EGL terminated");
    // X errors arrive asynchronously. The round trip delivers those still pending to CountError
    // before the count is judged.
    XSync(dpy, False);
    Expect(xErrors == 0, "no X error");
    XCloseDisplay(dpy);
    return eglchecks::Verdict();
}
