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

// The attributes of a context request that EGL 1.5 and the context
// extensions served define, each followed by its value.
bool Defined(EGLint attribute) {
    switch (attribute) {
    case EGL_CONTEXT_MAJOR_VERSION: case EGL_CONTEXT_MINOR_VERSION: case EGL_CONTEXT_FLAGS_KHR:
    case EGL_CONTEXT_OPENGL_PROFILE_MASK: case EGL_CONTEXT_OPENGL_DEBUG:
    case EGL_CONTEXT_OPENGL_FORWARD_COMPATIBLE: case EGL_CONTEXT_OPENGL_ROBUST_ACCESS:
    case EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY: case EGL_CONTEXT_OPENGL_ROBUST_ACCESS_EXT:
    case EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY_EXT: case EGL_CONTEXT_OPENGL_NO_ERROR_KHR:
        return true;
    default:
        return false;
    }
}

bool Boolean(EGLint attribute) {
    return attribute == EGL_CONTEXT_OPENGL_DEBUG || attribute == EGL_CONTEXT_OPENGL_FORWARD_COMPATIBLE ||
           attribute == EGL_CONTEXT_OPENGL_ROBUST_ACCESS;
}

}  // namespace

EGLint CheckContextRequest(const Display &d, const Config *config, EGLenum api, const EGLint *attributes) {
    if (config && !Renders(d, *config, api)) return EGL_BAD_CONFIG;
    // The walk ends at an attribute not defined, which may end the list
    // without a value: Mesa refuses it.
    for (const EGLint *a = attributes; a && a[0] != EGL_NONE && Defined(a[0]); a += 2)
        if (Boolean(a[0]) && a[1] != EGL_TRUE && a[1] != EGL_FALSE) return EGL_BAD_ATTRIBUTE;
    return EGL_SUCCESS;
}

}  // namespace emuegl
