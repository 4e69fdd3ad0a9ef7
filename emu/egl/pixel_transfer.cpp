/*
 * Copies whole Mesa surfaces to and from vectors of A8R8G8B8 pixels, top row first. ReadSurface
 * and WriteSurface pass their GL work to OnSurface, which makes a private GLES 3 context current
 * on the surface, runs the work, waits for it and gives the thread its own binding back. Using a
 * separate context leaves the program's GL state alone. Mesa must already have loaded, as
 * GetMesa's result is used without a null test.
 */
#include "pixel_transfer.h"

#include <GLES2/gl2ext.h>
#include <GLES3/gl3.h>

#include <cstring>
#include <mutex>

namespace emuegl {
namespace {

struct Mover {
    EGLContext context = EGL_NO_CONTEXT;
    decltype(&::glGenTextures) GenTextures;
    decltype(&::glDeleteTextures) DeleteTextures;
    decltype(&::glBindTexture) BindTexture;
    decltype(&::glTexImage2D) TexImage2D;
    decltype(&::glGenFramebuffers) GenFramebuffers;
    decltype(&::glDeleteFramebuffers) DeleteFramebuffers;
    decltype(&::glFramebufferTexture2D) FramebufferTexture2D;
    decltype(&::glBlitFramebuffer) BlitFramebuffer;
    decltype(&::glFinish) Finish;
};

template <class F>
bool Proc(const Mesa &m, F &into, const char *name) {
    into = reinterpret_cast<F>(m.GetProcAddress(name));
    return into != nullptr;
}

// Made at the first use and kept for the process; current on one thread at
// a time, under `moving`.
std::mutex moving;

// Call it with `moving` held, which is what guards these plain statics. `tried` is set before the
// work, so a failure is remembered and null comes back from then on.
const Mover *GetMover() {
    static Mover mover;
    static const Mover *made = nullptr;
    static bool tried = false;
    if (tried) return made;
    tried = true;
    const Mesa &m = *GetMesa();
    const bool found = Proc(m, mover.GenTextures, "glGenTextures") && Proc(m, mover.DeleteTextures, "glDeleteTextures") &&
                       Proc(m, mover.BindTexture, "glBindTexture") && Proc(m, mover.TexImage2D, "glTexImage2D") &&
                       Proc(m, mover.GenFramebuffers, "glGenFramebuffers") &&
                       Proc(m, mover.DeleteFramebuffers, "glDeleteFramebuffers") &&
                       Proc(m, mover.FramebufferTexture2D, "glFramebufferTexture2D") &&
                       Proc(m, mover.BlitFramebuffer, "glBlitFramebuffer") && Proc(m, mover.Finish, "glFinish");
    decltype(&::eglQueryAPI) queryApi = nullptr;
    if (!found || !Proc(m, queryApi, "eglQueryAPI")) return nullptr;
    // Made for GLES, with the thread's API (which Mesa keeps per thread) given back.
    const EGLenum api = queryApi();
    // Version 3 is asked for because glBlitFramebuffer is not in GLES 2. Without a config, the one
    // context can be made current on surfaces of different configs.
    const EGLint gles3[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
    m.BindAPI(EGL_OPENGL_ES_API);
    mover.context = m.CreateContext(m.display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, gles3);
    m.BindAPI(api);
    if (mover.context != EGL_NO_CONTEXT) made = &mover;
    return made;
}

// The mover current on `surface` while `work` runs, the thread's own
// binding afterwards.
template <class Work>
bool OnSurface(EGLSurface surface, Work work) {
    // Held until the thread's own binding is back: a context can be current on one thread only, so
    // letting go sooner could make another thread's MakeCurrent fail.
    std::lock_guard guard(moving);
    const Mesa &m = *GetMesa();
    const Mover *mover = GetMover();
    if (!mover || !m.MakeCurrent(m.display, surface, surface, mover->context)) return false;
    work(m, *mover);
    // Completes the drawing before the surface goes back to being used from another context.
    mover->Finish();
    const Current &me = ThisThread();
    // The binding comes from this library's own record of the thread, not from a query to Mesa. A
    // thread with nothing current gets the three EGL_NO_ values, which release the mover's
    // context.
    const EGLSurface draw = me.draw ? me.draw->mesa : EGL_NO_SURFACE, read = me.read ? me.read->mesa : EGL_NO_SURFACE;
    m.MakeCurrent(m.display, draw, read, me.context ? me.context->mesa : EGL_NO_CONTEXT);
    return true;
}

}  // namespace

bool ReadSurface(EGLSurface surface, unsigned width, unsigned height, std::vector<std::uint32_t> &argb) {
    // The product is taken in size_t: 65536 by 65536 would wrap to 0 in 32 bits. Rows are four
    // bytes a pixel, so GL's default pack alignment of 4 adds no padding between them.
    std::vector<std::uint32_t> rows(std::size_t(width) * height);
    const bool read = OnSurface(surface, [&](const Mesa &m, const Mover &) {
        // GL_BGRA_EXT with unsigned bytes is A8R8G8B8 in memory.
        m.ReadPixels(0, 0, GLsizei(width), GLsizei(height), GL_BGRA_EXT, GL_UNSIGNED_BYTE, rows.data());
    });
    if (!read) return false;
    // The caller's vector is untouched until the read has succeeded. With height 3, its rows 0, 1
    // and 2 come from GL's rows 2, 1 and 0.
    argb.resize(rows.size());
    for (unsigned y = 0; y < height; ++y)  // GL's first row is the bottom one
        std::memcpy(&argb[std::size_t(y) * width], &rows[std::size_t(height - 1 - y) * width], std::size_t(width) * 4);
    return true;
}

bool WriteSurface(EGLSurface surface, unsigned width, unsigned height, const std::vector<std::uint32_t> &argb) {
    // A vector that is too short would have GL read past its end; extra pixels are converted but
    // not uploaded.
    if (argb.size() < std::size_t(width) * height) return false;
    std::vector<std::uint8_t> rgba(argb.size() * 4);
    for (std::size_t i = 0; i < argb.size(); ++i) {
        // Shifts give the byte order GL_RGBA wants on any host: 0x80102030 becomes 10 20 30 80.
        const std::uint32_t p = argb[i];
        rgba[4 * i] = std::uint8_t(p >> 16), rgba[4 * i + 1] = std::uint8_t(p >> 8);
        rgba[4 * i + 2] = std::uint8_t(p), rgba[4 * i + 3] = std::uint8_t(p >> 24);
    }
    return OnSurface(surface, [&](const Mesa &m, const Mover &g) {
        GLuint texture = 0, framebuffer = 0;
        g.GenTextures(1, &texture);
        g.BindTexture(GL_TEXTURE_2D, texture);
        g.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(width), GLsizei(height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     rgba.data());
        g.GenFramebuffers(1, &framebuffer);
        m.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
        g.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
        // Framebuffer 0 is the surface OnSurface made current. The blit's target runs from y =
        // height down to 0, so with height 4 the texture's row 0 lands on GL's row 3, the top.
        m.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        // The texture's first row is the top one: turned over onto GL's.
        g.BlitFramebuffer(0, 0, GLint(width), GLint(height), 0, GLint(height), GLint(width), 0, GL_COLOR_BUFFER_BIT,
                          GL_NEAREST);
        // The context is kept between calls and ReadSurface reads whatever is bound here, so it
        // must be left at the surface. The texture and framebuffer go too, or each write would
        // leave a pair behind.
        m.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        g.DeleteFramebuffers(1, &framebuffer);
        g.DeleteTextures(1, &texture);
    });
}

}  // namespace emuegl
