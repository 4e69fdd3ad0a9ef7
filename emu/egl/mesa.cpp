/*
 * Loads the system's EGL library at run time, fills one process-wide table with its functions and
 * brings up its surfaceless display. GetMesa runs Load once. Load takes the EGL functions from the
 * library itself, then the GL ones through the eglGetProcAddress just found, and last initialises
 * the display. The table is published only when all of this has worked, so a caller given a
 * non-null pointer can use every member.
 */
#include "mesa.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace emuegl {
namespace {

Mesa mesa;
// Stays null after a failed load, when `mesa` may be partly filled; code outside the loading goes
// through this pointer.
const Mesa *loaded = nullptr;

template <class F>
bool Find(void *library, F &into, const char *name) {
    into = reinterpret_cast<F>(dlsym(library, name));
    if (!into) std::fprintf(stderr, "orb-emu-egl: %s has no %s\n", ORB_SYSTEM_EGL, name);
    return into != nullptr;
}

// Usable only once mesa.GetProcAddress is set. EGL lets that call return an address for a function
// the context does not support, so non-null proves less here than it does in Find.
template <class F>
bool Proc(F &into, const char *name) {
    into = reinterpret_cast<F>(mesa.GetProcAddress(name));
    if (!into) std::fprintf(stderr, "orb-emu-egl: Mesa's EGL has no %s\n", name);
    return into != nullptr;
}

bool Load() {
    // Software rendering wherever a render node would be found; set only
    // when the program's environment does not say.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    // RTLD_LOCAL keeps the library's egl names out of the global symbol scope, where they would
    // meet this library's own of the same names. RTLD_NOW makes unresolved symbols fail here and
    // not in some later call. The handle is not kept, so the library stays loaded and the pointers
    // stay valid.
    void *library = dlopen(ORB_SYSTEM_EGL, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "orb-emu-egl: cannot load Mesa's EGL: %s\n", dlerror());
        return false;
    }
    // The chain stops at the first name missing, so one is reported and the members after it stay
    // unset.
    bool ok = Find(library, mesa.GetProcAddress, "eglGetProcAddress") && Find(library, mesa.GetError, "eglGetError") &&
              Find(library, mesa.Initialize, "eglInitialize") && Find(library, mesa.BindAPI, "eglBindAPI") &&
              Find(library, mesa.GetConfigs, "eglGetConfigs") && Find(library, mesa.ChooseConfig, "eglChooseConfig") &&
              Find(library, mesa.GetConfigAttrib, "eglGetConfigAttrib") &&
              Find(library, mesa.CreatePbufferSurface, "eglCreatePbufferSurface") &&
              Find(library, mesa.DestroySurface, "eglDestroySurface") &&
              Find(library, mesa.QuerySurface, "eglQuerySurface") &&
              Find(library, mesa.SurfaceAttrib, "eglSurfaceAttrib") &&
              Find(library, mesa.BindTexImage, "eglBindTexImage") &&
              Find(library, mesa.ReleaseTexImage, "eglReleaseTexImage") &&
              Find(library, mesa.CreateContext, "eglCreateContext") &&
              Find(library, mesa.DestroyContext, "eglDestroyContext") &&
              Find(library, mesa.QueryContext, "eglQueryContext") && Find(library, mesa.MakeCurrent, "eglMakeCurrent") &&
              Find(library, mesa.WaitClient, "eglWaitClient") && Find(library, mesa.ReleaseThread, "eglReleaseThread") &&
              Find(library, mesa.QueryString, "eglQueryString") && Find(library, mesa.CreateSync, "eglCreateSync") &&
              Find(library, mesa.DestroySync, "eglDestroySync") &&
              Find(library, mesa.ClientWaitSync, "eglClientWaitSync") &&
              Find(library, mesa.GetSyncAttrib, "eglGetSyncAttrib") && Find(library, mesa.WaitSync, "eglWaitSync") &&
              Find(library, mesa.CreateImage, "eglCreateImage") && Find(library, mesa.DestroyImage, "eglDestroyImage");
    PFNEGLGETPLATFORMDISPLAYEXTPROC platformDisplay = nullptr;
    // The leading `ok` is needed: if eglGetProcAddress was not found, Proc would call through a
    // null pointer.
    ok = ok && Proc(platformDisplay, "eglGetPlatformDisplayEXT") && Proc(mesa.GetIntegerv, "glGetIntegerv") &&
         Proc(mesa.GetFloatv, "glGetFloatv") &&
         Proc(mesa.GetString, "glGetString") && Proc(mesa.BindFramebuffer, "glBindFramebuffer") &&
         Proc(mesa.PixelStorei, "glPixelStorei") && Proc(mesa.ReadPixels, "glReadPixels") &&
         Proc(mesa.BindBuffer, "glBindBuffer") && Proc(mesa.ReadBuffer, "glReadBuffer") &&
         Proc(mesa.GetStringi, "glGetStringi") && Proc(mesa.PixelTransferf, "glPixelTransferf");
    if (!ok) return false;
    mesa.display = platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    // Also fills in the version that decides between EGL 1.4 and 1.5.
    if (mesa.display == EGL_NO_DISPLAY || !mesa.Initialize(mesa.display, &mesa.major, &mesa.minor)) {
        std::fprintf(stderr, "orb-emu-egl: Mesa's surfaceless EGL display does not initialise (EGL error 0x%x)\n",
                     unsigned(mesa.GetError()));
        return false;
    }
    // EGL keeps the bound API per thread, so this sets it just for the thread that happened to
    // load Mesa.
    if (!mesa.BindAPI(EGL_OPENGL_ES_API)) return false;
    return true;
}

}  // namespace

// Threads arriving during the first call wait for it to end. A failed Load still counts as that
// one run, so it is not tried again and later callers get null at once.
const Mesa *GetMesa() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (Load()) loaded = &mesa;
    });
    return loaded;
}

}  // namespace emuegl
