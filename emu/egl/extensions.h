// What the library advertises, and so serves: the client extensions (the
// window system's, served by this library's own window handling, and the
// device queries, forwarded to Mesa's devices where it offers them), the
// display extensions (the rendering's, each served by forwarding to Mesa's
// surfaceless display, so offered only where that display offers it), the
// EGL version they make up, the client APIs (GLES always; desktop OpenGL
// where Mesa's display renders it), and the entry points eglGetProcAddress
// answers.
#pragma once

#include <EGL/egl.h>

#include <string_view>

namespace emuegl {

// Whether the space-separated `list` names `name`.
bool Listed(std::string_view list, std::string_view name);

// Each loads Mesa's EGL if it is not loaded yet.
const char *ClientExtensions();
const char *DisplayExtensions();
bool Serves(const char *displayExtension);
// 5 where Mesa serves what EGL 1.5 takes in, else 4.
EGLint MinorVersion();
// eglQueryString's EGL_CLIENT_APIS, and the EGL_RENDERABLE_TYPE bits of
// the APIs served.
const char *ClientApis();
EGLint RenderableApis();
// Whether eglBindAPI takes `api`.
bool ServesApi(EGLenum api);

// The EGL entry point of that name if what it belongs to is served, or null.
__eglMustCastToProperFunctionPointerType EntryPoint(const char *name);

}  // namespace emuegl
