// Mesa's EGL and GL (GLES and desktop OpenGL), which render every frame of
// this library: the system's EGL dispatcher, loaded by its path (by name
// the loader would find this library), which brings in Mesa's EGL; on
// Mesa's surfaceless platform with its software rasteriser.  GL calls reach the context current on the
// calling thread, whoever made them: the program or this library.
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

namespace emuegl {

struct Mesa {
    EGLDisplay display = EGL_NO_DISPLAY;  // surfaceless, initialised once for the process
    EGLint major = 0, minor = 0;          // its EGL version

    decltype(&::eglGetProcAddress) GetProcAddress;
    decltype(&::eglGetError) GetError;
    decltype(&::eglInitialize) Initialize;
    decltype(&::eglBindAPI) BindAPI;
    decltype(&::eglGetConfigs) GetConfigs;
    decltype(&::eglChooseConfig) ChooseConfig;
    decltype(&::eglGetConfigAttrib) GetConfigAttrib;
    decltype(&::eglCreatePbufferSurface) CreatePbufferSurface;
    decltype(&::eglDestroySurface) DestroySurface;
    decltype(&::eglQuerySurface) QuerySurface;
    decltype(&::eglSurfaceAttrib) SurfaceAttrib;
    decltype(&::eglBindTexImage) BindTexImage;
    decltype(&::eglReleaseTexImage) ReleaseTexImage;
    decltype(&::eglCreateContext) CreateContext;
    decltype(&::eglDestroyContext) DestroyContext;
    decltype(&::eglQueryContext) QueryContext;
    decltype(&::eglMakeCurrent) MakeCurrent;
    decltype(&::eglWaitClient) WaitClient;
    decltype(&::eglReleaseThread) ReleaseThread;
    decltype(&::eglQueryString) QueryString;
    // Syncs and images (EGL 1.5's forms): the rendering's, handed out as
    // they are, since Mesa's GL takes an image by Mesa's own handle.
    decltype(&::eglCreateSync) CreateSync;
    decltype(&::eglDestroySync) DestroySync;
    decltype(&::eglClientWaitSync) ClientWaitSync;
    decltype(&::eglGetSyncAttrib) GetSyncAttrib;
    decltype(&::eglWaitSync) WaitSync;
    decltype(&::eglCreateImage) CreateImage;
    decltype(&::eglDestroyImage) DestroyImage;

    // The GL calls of the readback, GLES 2's and the few of GLES 3 or
    // desktop GL alone.
    decltype(&::glGetIntegerv) GetIntegerv;
    decltype(&::glGetFloatv) GetFloatv;
    decltype(&::glGetString) GetString;
    decltype(&::glBindFramebuffer) BindFramebuffer;
    decltype(&::glPixelStorei) PixelStorei;
    decltype(&::glReadPixels) ReadPixels;
    decltype(&::glBindBuffer) BindBuffer;
    void (*ReadBuffer)(GLenum);                        // GLES 3 and desktop GL
    const GLubyte *(*GetStringi)(GLenum, GLuint);       // GLES 3 and desktop GL 3
    void (*PixelTransferf)(GLenum, GLfloat);            // desktop GL's compatibility profile
};

// Loaded and initialised at the first call; null when Mesa's EGL cannot be
// had (said once on standard error, with the reason).
const Mesa *GetMesa();

}  // namespace emuegl
