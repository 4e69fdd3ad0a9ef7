// What eglCreateContext checks itself before Mesa makes the context: that
// the config claims the thread's client API, and that the attributes EGL
// 1.5 takes as booleans are EGL_TRUE or EGL_FALSE (Mesa takes any value
// there as false).  Versions, profiles, flags and the reset strategy are
// Mesa's to judge, as EGL_KHR_create_context and EGL 1.5 say, and so is an
// attribute neither defines (the check reads no further than it).
#pragma once

#include "records.h"

namespace emuegl {

// EGL_SUCCESS, or the error of the request; `config` null: none
// (EGL_KHR_no_config_context).
EGLint CheckContextRequest(const Display &d, const Config *config, EGLenum api, const EGLint *attributes);

}  // namespace emuegl
