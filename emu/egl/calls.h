// What every entry point does around its work: the calling thread's error
// set on the way out, and the display behind a handle found initialised
// with its lock held.
#pragma once

#include <vector>

#include "records.h"

#define EGL_API extern "C" __attribute__((visibility("default")))

namespace emuegl {

inline EGLBoolean Failed(EGLint error) {
    ThisThread().error = error;
    return EGL_FALSE;
}

inline EGLBoolean Succeeded() {
    ThisThread().error = EGL_SUCCESS;
    return EGL_TRUE;
}

template <class Handle>
Handle Failed(EGLint error, Handle none) {
    ThisThread().error = error;
    return none;
}

// The display behind `handle`, initialised, with its lock held by `guard`;
// null with the thread's error set otherwise.
inline Display *Initialised(EGLDisplay handle, std::unique_lock<std::mutex> &guard) {
    Display *d = FindDisplay(handle);
    if (!d) return Failed(EGL_BAD_DISPLAY, nullptr);
    guard = std::unique_lock(d->lock);
    if (!d->initialised) return Failed(EGL_NOT_INITIALIZED, nullptr);
    return d;
}

// An attribute list of EGL 1.5's width as its extension's, and back.
inline std::vector<EGLint> Narrowed(const EGLAttrib *attributes) {
    std::vector<EGLint> out;
    for (const EGLAttrib *a = attributes; a && a[0] != EGL_NONE; a += 2) out.insert(out.end(), {EGLint(a[0]), EGLint(a[1])});
    out.push_back(EGL_NONE);
    return out;
}

inline std::vector<EGLAttrib> Widened(const EGLint *attributes) {
    std::vector<EGLAttrib> out;
    for (const EGLint *a = attributes; a && a[0] != EGL_NONE; a += 2) out.insert(out.end(), {a[0], a[1]});
    out.push_back(EGL_NONE);
    return out;
}

}  // namespace emuegl
