// EGL images of GL textures and renderbuffers, EGL 1.5's and
// EGL_KHR_image_base's forms, forwarded to Mesa's surfaceless display: the
// GL half (GL_OES_EGL_image) is Mesa's GL, which takes them by Mesa's handle.
#include <algorithm>
#include <vector>

#include "calls.h"
#include "extensions.h"
#include "rendering.h"

namespace e = emuegl;
using e::Failed, e::Initialised, e::Succeeded;

namespace {

// The targets served, with the extension that serves each.
struct Target {
    EGLenum target;
    const char *extension;
};
// Each cube map face is a target of its own, and the six share one extension.
constexpr Target kTargets[] = {
    {EGL_GL_TEXTURE_2D, "EGL_KHR_gl_texture_2D_image"},
    {EGL_GL_TEXTURE_3D, "EGL_KHR_gl_texture_3D_image"},
    {EGL_GL_TEXTURE_CUBE_MAP_POSITIVE_X, "EGL_KHR_gl_texture_cubemap_image"},
    {EGL_GL_TEXTURE_CUBE_MAP_NEGATIVE_X, "EGL_KHR_gl_texture_cubemap_image"},
    {EGL_GL_TEXTURE_CUBE_MAP_POSITIVE_Y, "EGL_KHR_gl_texture_cubemap_image"},
    {EGL_GL_TEXTURE_CUBE_MAP_NEGATIVE_Y, "EGL_KHR_gl_texture_cubemap_image"},
    {EGL_GL_TEXTURE_CUBE_MAP_POSITIVE_Z, "EGL_KHR_gl_texture_cubemap_image"},
    {EGL_GL_TEXTURE_CUBE_MAP_NEGATIVE_Z, "EGL_KHR_gl_texture_cubemap_image"},
    {EGL_GL_RENDERBUFFER, "EGL_KHR_gl_renderbuffer_image"},
};

// Takes two extensions, the base one and the target's own: EGL_GL_TEXTURE_3D needs both
// EGL_KHR_image_base and EGL_KHR_gl_texture_3D_image. This holds for the EGL 1.5 call too, and a
// target outside the table is refused.
bool Served(EGLenum target) {
    return e::Serves("EGL_KHR_image_base") &&
           std::any_of(std::begin(kTargets), std::end(kTargets),
                       [&](const Target &t) { return t.target == target && e::Serves(t.extension); });
}

EGLImage CreateImage(EGLDisplay dpy, EGLContext context, EGLenum target, EGLClientBuffer buffer,
                     const EGLAttrib *attributes) {
    // Declared outside the call that receives it, so a lock placed in it lasts until this function
    // returns, over the use of d->images.
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_NO_IMAGE;
    // Tested before the context, so a call with both wrong reports EGL_BAD_PARAMETER.
    if (!Served(target)) return Failed(EGL_BAD_PARAMETER, EGL_NO_IMAGE);
    e::Context *c = e::FindContext(*d, context);  // every target served is a GL context's
    if (!c) return Failed(EGL_BAD_CONTEXT, EGL_NO_IMAGE);
    // Needs no null test: Served passed, which takes an extension read from Mesa's own display.
    const e::Mesa *m = e::GetMesa();
    return e::Kept(d->images, m->CreateImage(m->display, c->mesa, target, buffer, attributes), EGL_NO_IMAGE);
}

EGLBoolean DestroyImage(EGLDisplay dpy, EGLImage image) {
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_FALSE;
    if (!e::Listed(d->images, image, EGL_NO_IMAGE)) return Failed(EGL_BAD_PARAMETER);
    // Forgotten before Mesa is asked, so the handle leaves the list even when Mesa refuses. A
    // second destroy of it then ends at the check above with EGL_BAD_PARAMETER and does not reach
    // Mesa.
    std::erase(d->images, image);
    const e::Mesa *m = e::GetMesa();
    if (!m->DestroyImage(m->display, image)) return Failed(m->GetError());
    return Succeeded();
}

}  // namespace

// Takes no lock itself and ignores Mesa's results. Clearing the list keeps a later call from
// destroying the same handles twice; with an empty list Mesa's table is not touched.
void e::DestroyImages(Display &d) {
    const Mesa *m = GetMesa();
    for (EGLImage image : d.images) m->DestroyImage(m->display, image);
    d.images.clear();
}

EGL_API EGLImage eglCreateImage(EGLDisplay dpy, EGLContext context, EGLenum target, EGLClientBuffer buffer,
                                const EGLAttrib *attributes) {
    return CreateImage(dpy, context, target, buffer, attributes);
}

EGL_API EGLImageKHR eglCreateImageKHR(EGLDisplay dpy, EGLContext context, EGLenum target, EGLClientBuffer buffer,
                                      const EGLint *attributes) {
    // EGLAttrib is as wide as a pointer and EGLint is 32 bits, so the list is converted, not cast.
    // The vector must outlive the call, which reads through its data().
    const std::vector<EGLAttrib> widened = e::Widened(attributes);
    return CreateImage(dpy, context, target, buffer, widened.data());
}

EGL_API EGLBoolean eglDestroyImage(EGLDisplay dpy, EGLImage image) { return DestroyImage(dpy, image); }

// Both forms work on the same list, so an image made by one can be destroyed by the other.
EGL_API EGLBoolean eglDestroyImageKHR(EGLDisplay dpy, EGLImageKHR image) { return DestroyImage(dpy, image); }
