/*
 * Builds the buffers behind window and pbuffer surfaces and swaps them when a window changes size.
 * A new surface has its attributes checked first, then its Mesa pbuffer made; a window also gets a
 * pair of HAL surfaces and a backend drawable, while a plain pbuffer has neither. A record joins
 * the display's list only once all its parts exist, and each failure undoes what was made before
 * it. The caller holds the display's lock throughout, since the list and the backend's record are
 * shared.
 */
#include "surfaces.h"

#include <utility>

#include "extensions.h"
#include "kw_hal.h"
#include "orb_emu.h"

namespace emuegl {
namespace {

// Linear is EGL's default, so it is left out of the list and Mesa sees the colorspace attribute
// only when another value was asked for.
EGLSurface Pbuffer(const Config &config, unsigned width, unsigned height, EGLint colorspace) {
    const Mesa *m = GetMesa();
    const EGLint linear[] = {EGL_WIDTH, EGLint(width), EGL_HEIGHT, EGLint(height), EGL_NONE};
    const EGLint chosen[] = {EGL_WIDTH, EGLint(width), EGL_HEIGHT, EGLint(height), EGL_GL_COLORSPACE, colorspace, EGL_NONE};
    return m->CreatePbufferSurface(m->display, config.mesa, colorspace == EGL_GL_COLORSPACE_LINEAR ? linear : chosen);
}

struct Targets {
    kwoSURF render = nullptr, resolve = nullptr;
    kwtPOINTER bits = nullptr;
};

// The HAL surfaces of a frame: false (with nothing left made) when the HAL
// cannot allocate them.
bool MakeTargets(kweSURF_FORMAT format, unsigned width, unsigned height, Targets &t) {
    t.render = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, format, width, height);
    t.resolve = orbemu::CreateSurface(kwvSURF_BITMAP, format, width, height);
    // Describe is asked only about a surface that was made; an empty answer counts as a failure
    // like a null handle.
    const auto resolve = t.resolve ? orbemu::Describe(t.resolve) : std::nullopt;
    if (t.render && resolve) {
        t.bits = resolve->cpu;
        return true;
    }
    // Either one may have been made without the other, so each is tested before it is destroyed.
    for (kwoSURF s : {t.render, t.resolve})
        if (s) kwoSURF_Destroy(s);
    t = {};
    return false;
}

// A null list passes as an empty one. EGL_RENDER_BUFFER with EGL_BACK_BUFFER passes for a window,
// but for a pbuffer it falls through to EverySurfaceTakes and is refused.
bool GoodSurfaceAttributes(const EGLint *attributes, bool window) {
    for (const EGLint *a = attributes; a && a[0] != EGL_NONE; a += 2) {
        if (window && a[0] == EGL_RENDER_BUFFER && (a[1] == EGL_BACK_BUFFER || a[1] == EGL_SINGLE_BUFFER)) continue;
        if (!window && (a[0] == EGL_WIDTH || a[0] == EGL_HEIGHT || a[0] == EGL_LARGEST_PBUFFER ||
                        a[0] == EGL_TEXTURE_FORMAT || a[0] == EGL_TEXTURE_TARGET || a[0] == EGL_MIPMAP_TEXTURE))
            continue;
        if (!EverySurfaceTakes(a)) return false;
    }
    return true;
}

// The last pair wins if the attribute is repeated. The value is not checked here, so
// GoodSurfaceAttributes must have passed the list first.
EGLint Colorspace(const EGLint *attributes) {
    EGLint colorspace = EGL_GL_COLORSPACE_LINEAR;
    for (const EGLint *a = attributes; a && a[0] != EGL_NONE; a += 2)
        if (a[0] == EGL_GL_COLORSPACE) colorspace = a[1];
    return colorspace;
}

}  // namespace

// Expects a whole pair, not the closing EGL_NONE. The VG attributes pass with any value, the GL
// colorspace only as linear or sRGB.
bool EverySurfaceTakes(const EGLint *a) {
    if (a[0] == EGL_VG_COLORSPACE || a[0] == EGL_VG_ALPHA_FORMAT) return true;
    return a[0] == EGL_GL_COLORSPACE && Serves("EGL_KHR_gl_colorspace") &&
           (a[1] == EGL_GL_COLORSPACE_LINEAR || a[1] == EGL_GL_COLORSPACE_SRGB);
}

EGLint MakeWindowSurface(Display &d, const Config &config, Window window, const EGLint *attributes, Surface *&made) {
    if (!GoodSurfaceAttributes(attributes, true)) return EGL_BAD_ATTRIBUTE;
    // A destroyed surface may stay listed while a thread has it current; it does not keep its
    // window from getting a new one.
    for (auto &s : d.surfaces)
        if (s->window && s->xid == window && !s->destroyed) return EGL_BAD_ALLOC;  // one per window
    kwtINT width = 0, height = 0;
    // The sizes are checked while still signed: a width of -1 would turn into 4294967295 in the
    // unsigned fields.
    if (window == 0 ||
        kwmIS_ERROR(kwoOS_GetWindowInfo(d.native, window, nullptr, nullptr, &width, &height, nullptr, nullptr)) ||
        width <= 0 || height <= 0)
        return EGL_BAD_NATIVE_WINDOW;
    auto s = std::make_unique<Surface>();
    s->display = &d;
    s->config = &config;
    s->window = true;
    s->xid = window;
    s->width = unsigned(width), s->height = unsigned(height);
    s->colorspace = Colorspace(attributes);
    Targets t;
    s->mesa = Pbuffer(config, s->width, s->height, s->colorspace);
    if (s->mesa == EGL_NO_SURFACE || !MakeTargets(d.format, s->width, s->height, t)) {
        if (s->mesa != EGL_NO_SURFACE) GetMesa()->DestroySurface(GetMesa()->display, s->mesa);
        return EGL_BAD_ALLOC;
    }
    s->renderTarget = t.render, s->resolveTarget = t.resolve, s->resolveBits = t.bits;
    // The drawable comes last, so no failure path here has to take one back from the backend.
    s->registered = !kwmIS_ERROR(kwoOS_CreateDrawable(d.local, window));
    if (!s->registered) {
        for (kwoSURF h : {t.render, t.resolve}) kwoSURF_Destroy(h);
        GetMesa()->DestroySurface(GetMesa()->display, s->mesa);
        return EGL_BAD_ALLOC;
    }
    // The pointer is taken before the move empties `s`; the record itself stays at the same
    // address in the list.
    made = s.get();
    d.surfaces.push_back(std::move(s));
    return EGL_SUCCESS;
}

EGLint MakePbufferSurface(Display &d, const Config &config, const EGLint *attributes, Surface *&made) {
    if (!GoodSurfaceAttributes(attributes, false)) return EGL_BAD_ATTRIBUTE;
    const Mesa *m = GetMesa();
    auto s = std::make_unique<Surface>();
    s->display = &d;
    s->config = &config;
    s->mesa = m->CreatePbufferSurface(m->display, config.mesa, attributes);
    if (s->mesa == EGL_NO_SURFACE) return m->GetError();
    EGLint width = 0, height = 0;
    // The size is read back from Mesa because it may differ from the list: EGL_LARGEST_PBUFFER
    // allows a smaller one, and a width left out means 0.
    m->QuerySurface(m->display, s->mesa, EGL_WIDTH, &width);
    m->QuerySurface(m->display, s->mesa, EGL_HEIGHT, &height);
    s->width = unsigned(width), s->height = unsigned(height);
    made = s.get();
    d.surfaces.push_back(std::move(s));
    return EGL_SUCCESS;
}

// Everything new is made before anything old is let go, which is what lets a failure leave the
// surface as it was.
bool Resize(Surface &s, unsigned width, unsigned height) {
    const Mesa *m = GetMesa();
    Targets t;
    EGLSurface pbuffer = Pbuffer(*s.config, width, height, s.colorspace);
    if (pbuffer == EGL_NO_SURFACE || !MakeTargets(s.display->format, width, height, t)) {
        if (pbuffer != EGL_NO_SURFACE) m->DestroySurface(m->display, pbuffer);
        return false;
    }
    Current &me = ThisThread();
    if (me.draw == &s || me.read == &s) {
        // Only the side bound to this surface changes. With `s` as draw and another surface as
        // read, the new pbuffer goes with that other surface's own; with `s` as both, it takes
        // both places.
        EGLSurface draw = me.draw == &s ? pbuffer : me.draw->mesa, read = me.read == &s ? pbuffer : me.read->mesa;
        if (!m->MakeCurrent(m->display, draw, read, me.context->mesa)) {
            m->DestroySurface(m->display, pbuffer);
            for (kwoSURF h : {t.render, t.resolve}) kwoSURF_Destroy(h);
            return false;
        }
    }
    // The old pbuffer goes only after the rebinding above, when this thread no longer draws into
    // it or reads from it.
    m->DestroySurface(m->display, std::exchange(s.mesa, pbuffer));
    for (kwoSURF old : {s.renderTarget, s.resolveTarget}) kwoSURF_Destroy(old);
    s.renderTarget = t.render, s.resolveTarget = t.resolve, s.resolveBits = t.bits;
    s.width = width, s.height = height;
    return true;
}

}  // namespace emuegl
