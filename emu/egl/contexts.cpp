#include "contexts.h"

#include "configs.h"

namespace emuegl {
namespace {

bool Renders(const Display &d, const Config &c, EGLenum api) {
    EGLint renderable = 0;
    if (!ConfigAttribute(d, c, EGL_RENDERABLE_TYPE, renderable)) return false;
    // Which GLES version a GLES config must render is Mesa's to judge.
    const EGLint wanted = api == EGL_OPENGL_API
                              ? EGL_OPENGL_BIT
                              : EGL_OPENGL_ES_BIT | EGL_OPENGL_ES2_BIT | EGL_OPENGL_ES3_BIT;
    return (renderable & wanted) != 0;
}

bool Boolean(EGLint attribute) {
    return attribute == EGL_CONTEXT_OPENGL_DEBUG || attribute == EGL_CONTEXT_OPENGL_FORWARD_COMPATIBLE ||
           attribute == EGL_CONTEXT_OPENGL_ROBUST_ACCESS;
}

}  // namespace

EGLint CheckContextRequest(const Display &d, const Config *config, EGLenum api, const EGLint *attributes) {
    if (config && !Renders(d, *config, api)) return EGL_BAD_CONFIG;
    for (const EGLint *a = attributes; a && a[0] != EGL_NONE; a += 2)
        if (Boolean(a[0]) && a[1] != EGL_TRUE && a[1] != EGL_FALSE) return EGL_BAD_ATTRIBUTE;
    return EGL_SUCCESS;
}

}  // namespace emuegl
