// The EGL entry points of displays, configs, surfaces and contexts (with
// the platform extensions and their EGL 1.5 forms; syncs and images are in
// syncs.cpp and images.cpp): handles checked, the calling thread's error
// set, and the work done on the display's records under its lock.
#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "calls.h"
#include "configs.h"
#include "contexts.h"
#include "extensions.h"
#include "lifecycle.h"
#include "pixmaps.h"
#include "present.h"
#include "records.h"
#include "rendering.h"
#include "surfaces.h"
#include "window_size.h"

namespace e = emuegl;

namespace {

using e::Failed, e::Initialised, e::Narrowed, e::Succeeded;

// The rendering into a pixmap surface the thread leaves is finished into
// its pixmap; one it comes to takes the pixmap's pixels.  Under the
// display's lock, with the thread's new binding in place.
void LeftAndEntered(e::Display &d, std::initializer_list<e::Surface *> left, std::initializer_list<e::Surface *> entered) {
    // A surface found in both lists is skipped by both loops, as its rendering simply goes on.
    // With pixmap surfaces A, B and C, going from {A, B} to {B, C} finishes A, leaves B alone and
    // takes pixels for C. Null entries stand for a side with no surface.
    for (e::Surface *s : left)
        if (s && s->pixmap && std::find(entered.begin(), entered.end(), s) == entered.end()) e::FinishRendering(d, *s);
    // Runs after the finishing loop, so that if a surface left and one entered lie on the same
    // pixmap, the one entered takes pixels that already hold the other's rendering.
    for (e::Surface *s : entered)
        if (s && s->pixmap && std::find(left.begin(), left.end(), s) == left.end()) e::TakePixmapPixels(d, *s);
}

// Ends the calling thread's binding, freeing what was destroyed meanwhile.
void ReleaseCurrent() {
    // A thread with no context has nothing to give up, so Mesa and the locks are left alone. The
    // display's lock is taken further down, so a caller must not hold it already.
    e::Current &me = e::ThisThread();
    if (!me.context) return;
    const e::Mesa *m = e::GetMesa();
    // Mesa's binding ends before the records stop being marked current, so no record looks unbound
    // while Mesa still has it bound to this thread.
    m->MakeCurrent(m->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    // Kept in a local because the thread's own pointer is cleared below while the guard,
    // LeftAndEntered and FreeIfDone still need the display.
    e::Display *d = me.display;
    std::lock_guard guard(d->lock);
    for (bool *current : {&me.context->current, me.draw ? &me.draw->current : nullptr,
                          me.read ? &me.read->current : nullptr})
        if (current) *current = false;
    // The surfaces are remembered before the binding is cleared: LeftAndEntered expects the new
    // binding, here none, to be in place and still needs to know which surfaces were left.
    e::Surface *draw = me.draw, *read = me.read;
    me.display = nullptr, me.context = nullptr, me.draw = me.read = nullptr;
    LeftAndEntered(*d, {draw, read}, {});
    // Last, because a surface destroyed while it was current may be freed here, and LeftAndEntered
    // still reads it.
    e::FreeIfDone(*d);
}

::Window NativeWindowAt(void *nativeWindow) { return nativeWindow ? *static_cast<::Window *>(nativeWindow) : 0; }

// Shared by the extension's entry point and the EGL 1.5 one. Any platform but X11 is refused
// before the native pointer is looked at.
EGLDisplay PlatformDisplay(EGLenum platform, void *native, const EGLint *attributes) {
    if (platform != EGL_PLATFORM_X11_EXT) return Failed(EGL_BAD_PARAMETER, EGL_NO_DISPLAY);
    // The list holds name and value pairs ended by EGL_NONE, hence the step of two; a null list
    // counts as empty.
    for (const EGLint *a = attributes; a && a[0] != EGL_NONE; a += 2) {
        // The screen is the one attribute taken, and it has to name the connection's default
        // screen, or 0 when no connection is given. With a default screen of 1, a request for
        // screen 1 passes and one for screen 0 gives EGL_BAD_ATTRIBUTE.
        const int screen = native ? DefaultScreen(static_cast<::Display *>(native)) : 0;
        if (a[0] != EGL_PLATFORM_X11_SCREEN_EXT || a[1] != screen) return Failed(EGL_BAD_ATTRIBUTE, EGL_NO_DISPLAY);
    }
    Succeeded();
    return e::DisplayFor(static_cast<::Display *>(native));
}

EGLSurface PixmapSurface(EGLDisplay dpy, EGLConfig config, ::Pixmap pixmap, const EGLint *attributes) {
    // Handed over empty for Initialised to lock the display with. It is declared out here so that
    // the lock lasts until the function returns, covering the lookup and the making of the
    // surface.
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_NO_SURFACE;
    const e::Config *c = e::FindConfig(*d, config);
    if (!c) return Failed(EGL_BAD_CONFIG, EGL_NO_SURFACE);
    e::Surface *made = nullptr;
    // The maker reports through its result, and `made` is used only after EGL_SUCCESS. The other
    // surface makers below are called in the same way.
    if (EGLint error = e::MakePixmapSurface(*d, *c, pixmap, attributes, made); error != EGL_SUCCESS)
        return Failed(error, EGL_NO_SURFACE);
    Succeeded();
    return made;
}

::Pixmap NativePixmapAt(void *nativePixmap) { return nativePixmap ? *static_cast<::Pixmap *>(nativePixmap) : 0; }

EGLSurface WindowSurface(EGLDisplay dpy, EGLConfig config, ::Window window, const EGLint *attributes) {
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_NO_SURFACE;
    const e::Config *c = e::FindConfig(*d, config);
    if (!c) return Failed(EGL_BAD_CONFIG, EGL_NO_SURFACE);
    // Without a live display the window is what gets the blame, as EGL_BAD_NATIVE_WINDOW;
    // eglCreateContext answers the same state with EGL_BAD_DISPLAY.
    if (!d->Live()) return Failed(EGL_BAD_NATIVE_WINDOW, EGL_NO_SURFACE);
    e::Surface *made = nullptr;
    if (EGLint error = e::MakeWindowSurface(*d, *c, window, attributes, made); error != EGL_SUCCESS)
        return Failed(error, EGL_NO_SURFACE);
    Succeeded();
    // The handle a client gets is the record's address; later calls pass it through FindSurface
    // before using it.
    return made;
}

}  // namespace

// Reading the error also resets it, so a second call in a row gives EGL_SUCCESS. The error belongs
// to the calling thread, and no display or lock is involved.
EGL_API EGLint eglGetError(void) {
    e::Current &me = e::ThisThread();
    const EGLint error = me.error;
    me.error = EGL_SUCCESS;
    return error;
}

EGL_API EGLDisplay eglGetDisplay(EGLNativeDisplayType native) {
    Succeeded();
    return e::DisplayFor(reinterpret_cast<::Display *>(native));
}

EGL_API EGLDisplay eglGetPlatformDisplayEXT(EGLenum platform, void *native, const EGLint *attributes) {
    return PlatformDisplay(platform, native, attributes);
}

EGL_API EGLDisplay eglGetPlatformDisplay(EGLenum platform, void *native, const EGLAttrib *attributes) {
    // The 1.5 form passes EGLAttrib, which is as wide as a pointer, where the shared code reads
    // EGLint. The copy is a named local so that its storage lasts through the call below.
    const std::vector<EGLint> narrowed = Narrowed(attributes);
    return PlatformDisplay(platform, native, narrowed.data());
}

EGL_API EGLBoolean eglInitialize(EGLDisplay dpy, EGLint *major, EGLint *minor) {
    // Looked up with FindDisplay and locked by hand, because Initialised is for displays that have
    // already been through here.
    e::Display *d = e::FindDisplay(dpy);
    if (!d) return Failed(EGL_BAD_DISPLAY);
    std::lock_guard guard(d->lock);
    if (!d->initialised) {
        // The flag is set only once the backend has started, so a failed call can be tried again,
        // and a repeated call on a running display skips the start and just reports the version.
        if (EGLint error = e::StartBackend(*d); error != EGL_SUCCESS) return Failed(error);
        d->initialised = true;
    }
    // Either output may be null when the caller does not want it.
    if (major) *major = 1;
    if (minor) *minor = e::MinorVersion();
    return Succeeded();
}

EGL_API EGLBoolean eglTerminate(EGLDisplay dpy) {
    e::Display *d = e::FindDisplay(dpy);
    if (!d) return Failed(EGL_BAD_DISPLAY);
    std::lock_guard guard(d->lock);
    // Ending a display that is not running is a success, so a second eglTerminate does no harm.
    if (!d->initialised) return Succeeded();
    // With the flag down, a later eglInitialize goes through StartBackend again.
    d->initialised = false;
    // Surfaces and contexts are only marked here; FreeIfDone below does the freeing. A record
    // still current on some thread stays until that thread's binding ends, in ReleaseCurrent or in
    // eglMakeCurrent.
    for (auto &s : d->surfaces) s->destroyed = true;
    for (auto &c : d->contexts) c->destroyed = true;
    e::DestroySyncs(*d);
    e::DestroyImages(*d);
    e::FreeIfDone(*d);  // what a thread still has current goes once released
    return Succeeded();
}

EGL_API const char *eglQueryString(EGLDisplay dpy, EGLint name) {
    const bool egl15 = e::MinorVersion() >= 5;
    // These queries are about the library and not a display, so they are answered before
    // Initialised would turn the missing display down. The version can be asked this way only when
    // EGL 1.5 is served.
    if (dpy == EGL_NO_DISPLAY && (name == EGL_EXTENSIONS || (egl15 && name == EGL_VERSION))) {
        Succeeded();
        return name == EGL_EXTENSIONS ? e::ClientExtensions() : "1.5";
    }
    std::unique_lock<std::mutex> guard;
    if (!Initialised(dpy, guard)) return nullptr;
    Succeeded();
    // A known name returns from inside the switch; any other falls out of it to EGL_BAD_PARAMETER.
    switch (name) {
        case EGL_VENDOR: return "libORB_egl emulated platform";
        case EGL_VERSION:
            return egl15 ? "1.5 libORB_egl emulated platform (Mesa renders)"
                         : "1.4 libORB_egl emulated platform (Mesa renders)";
        case EGL_CLIENT_APIS: return e::ClientApis();
        case EGL_EXTENSIONS: return e::DisplayExtensions();
    }
    return Failed(EGL_BAD_PARAMETER, nullptr);
}

EGL_API EGLBoolean eglGetConfigs(EGLDisplay dpy, EGLConfig *configs, EGLint size, EGLint *count) {
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_FALSE;
    if (!count) return Failed(EGL_BAD_PARAMETER);
    *count = EGLint(d->configs.size());
    // Without an array the count is that of all configs, so a client can ask first how much room
    // it needs. With one, the count is what gets written: of 12 configs, a size of 5 gives 5, and
    // a size of -1 is raised to 0 and writes nothing.
    if (configs) {
        *count = std::min(*count, std::max(size, 0));
        for (EGLint i = 0; i < *count; ++i) configs[i] = d->configs[std::size_t(i)].get();
    }
    return Succeeded();
}

EGL_API EGLBoolean eglChooseConfig(EGLDisplay dpy, const EGLint *attributes, EGLConfig *configs, EGLint size,
                                   EGLint *count) {
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_FALSE;
    if (!count) return Failed(EGL_BAD_PARAMETER);
    // The answer for a refused list unless ChooseConfigs puts another error here.
    EGLint error = EGL_BAD_ATTRIBUTE;
    const auto chosen = e::ChooseConfigs(*d, attributes, error);
    // Only a missing result is a failure. A result that is there but empty succeeds with a count
    // of 0.
    if (!chosen) return Failed(error);
    *count = EGLint(chosen->size());
    // The same clamp as in eglGetConfigs: the full number of matches without an array, otherwise
    // no more than `size`, with a negative size taken as 0.
    if (configs) {
        *count = std::min(*count, std::max(size, 0));
        // An EGL handle is a pointer to non-const, so the const is cast away only to hand the
        // address out.
        for (EGLint i = 0; i < *count; ++i) configs[i] = const_cast<e::Config *>((*chosen)[std::size_t(i)]);
    }
    return Succeeded();
}

EGL_API EGLBoolean eglGetConfigAttrib(EGLDisplay dpy, EGLConfig config, EGLint attribute, EGLint *value) {
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_FALSE;
    const e::Config *c = e::FindConfig(*d, config);
    if (!c) return Failed(EGL_BAD_CONFIG);
    // Read into a local first, so the caller's value stays as it was when the attribute is
    // refused. A null `value` gets the same error as an unknown attribute.
    EGLint got = 0;
    if (!value || !e::ConfigAttribute(*d, *c, attribute, got)) return Failed(EGL_BAD_ATTRIBUTE);
    *value = got;
    return Succeeded();
}

// The core form takes the X window id itself, whereas the platform forms below take a pointer to
// one.
EGL_API EGLSurface eglCreateWindowSurface(EGLDisplay dpy, EGLConfig config, EGLNativeWindowType window,
                                          const EGLint *attributes) {
    return WindowSurface(dpy, config, ::Window(window), attributes);
}

EGL_API EGLSurface eglCreatePlatformWindowSurfaceEXT(EGLDisplay dpy, EGLConfig config, void *window,
                                                     const EGLint *attributes) {
    // A null pointer turns into window id 0 and goes on to WindowSurface like any other id, so the
    // display and the config are still checked first.
    return WindowSurface(dpy, config, NativeWindowAt(window), attributes);
}

EGL_API EGLSurface eglCreatePlatformWindowSurface(EGLDisplay dpy, EGLConfig config, void *window,
                                                  const EGLAttrib *attributes) {
    // Narrowed for the same reason as in eglGetPlatformDisplay, and kept in a local for as long as
    // WindowSurface reads it.
    const std::vector<EGLint> narrowed = Narrowed(attributes);
    return WindowSurface(dpy, config, NativeWindowAt(window), narrowed.data());
}

EGL_API EGLSurface eglCreatePbufferSurface(EGLDisplay dpy, EGLConfig config, const EGLint *attributes) {
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_NO_SURFACE;
    const e::Config *c = e::FindConfig(*d, config);
    if (!c) return Failed(EGL_BAD_CONFIG, EGL_NO_SURFACE);
    e::Surface *made = nullptr;
    if (EGLint error = e::MakePbufferSurface(*d, *c, attributes, made); error != EGL_SUCCESS)
        return Failed(error, EGL_NO_SURFACE);
    Succeeded();
    return made;
}

EGL_API EGLSurface eglCreatePixmapSurface(EGLDisplay dpy, EGLConfig config, EGLNativePixmapType pixmap,
                                          const EGLint *attributes) {
    return PixmapSurface(dpy, config, ::Pixmap(pixmap), attributes);
}

EGL_API EGLSurface eglCreatePlatformPixmapSurfaceEXT(EGLDisplay dpy, EGLConfig config, void *pixmap,
                                                     const EGLint *attributes) {
    // As with windows, the platform forms pass a pointer to the pixmap's id, and null becomes id
    // 0.
    return PixmapSurface(dpy, config, NativePixmapAt(pixmap), attributes);
}

EGL_API EGLSurface eglCreatePlatformPixmapSurface(EGLDisplay dpy, EGLConfig config, void *pixmap,
                                                  const EGLAttrib *attributes) {
    const std::vector<EGLint> narrowed = Narrowed(attributes);
    return PixmapSurface(dpy, config, NativePixmapAt(pixmap), narrowed.data());
}

// No config of this platform renders into client buffers.
EGL_API EGLSurface eglCreatePbufferFromClientBuffer(EGLDisplay dpy, EGLenum, EGLClientBuffer, EGLConfig,
                                                    const EGLint *) {
    std::unique_lock<std::mutex> guard;
    // The display is checked first, so a display that is not ready is reported ahead of the
    // EGL_BAD_PARAMETER every other call ends in.
    if (!Initialised(dpy, guard)) return EGL_NO_SURFACE;
    return Failed(EGL_BAD_PARAMETER, EGL_NO_SURFACE);
}

EGL_API EGLBoolean eglDestroySurface(EGLDisplay dpy, EGLSurface surface) {
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_FALSE;
    e::Surface *s = e::FindSurface(*d, surface);
    if (!s) return Failed(EGL_BAD_SURFACE);
    s->destroyed = true;  // a surface current somewhere lives until it is released
    // Frees the surface now unless it is current; in that case the thread that ends the binding
    // gets here through its own FreeIfDone.
    e::FreeIfDone(*d);
    return Succeeded();
}

EGL_API EGLBoolean eglQuerySurface(EGLDisplay dpy, EGLSurface surface, EGLint attribute, EGLint *value) {
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_FALSE;
    e::Surface *s = e::FindSurface(*d, surface);
    if (!s) return Failed(EGL_BAD_SURFACE);
    if (!value) return Failed(EGL_BAD_PARAMETER);
    // What the records know is answered here, and the rest goes to Mesa below.
    switch (attribute) {
        // The size comes from FollowWindow and not from Mesa's surface, for pbuffers and pixmaps
        // as well as for windows.
        case EGL_WIDTH: *value = EGLint(e::FollowWindow(*d, *s).width); return Succeeded();
        case EGL_HEIGHT: *value = EGLint(e::FollowWindow(*d, *s).height); return Succeeded();
        case EGL_CONFIG_ID: *value = s->config->id; return Succeeded();
        case EGL_RENDER_BUFFER:
            // A pbuffer leaves the switch here and gets Mesa's answer; windows are double-buffered
            // and pixmaps single-buffered.
            if (!s->window && !s->pixmap) break;
            *value = s->window ? EGL_BACK_BUFFER : EGL_SINGLE_BUFFER;
            return Succeeded();
    }
    const e::Mesa *m = e::GetMesa();
    // Mesa keeps an error of its own, which has to be fetched straight after the failed call and
    // set as this library's, since clients read theirs through eglGetError above.
    if (!m->QuerySurface(m->display, s->mesa, attribute, value)) return Failed(m->GetError());
    return Succeeded();
}

EGL_API EGLBoolean eglSurfaceAttrib(EGLDisplay dpy, EGLSurface surface, EGLint attribute, EGLint value) {
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_FALSE;
    e::Surface *s = e::FindSurface(*d, surface);
    if (!s) return Failed(EGL_BAD_SURFACE);
    const e::Mesa *m = e::GetMesa();
    if (!m->SurfaceAttrib(m->display, s->mesa, attribute, value)) return Failed(m->GetError());
    return Succeeded();
}

static EGLBoolean TexImage(EGLDisplay dpy, EGLSurface surface, EGLint buffer, bool bind) {
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_FALSE;
    e::Surface *s = e::FindSurface(*d, surface);
    if (!s) return Failed(EGL_BAD_SURFACE);
    // Only a pbuffer can be used as a texture here; windows and pixmaps are turned down before
    // Mesa is asked.
    if (s->window || s->pixmap) return Failed(EGL_BAD_MATCH);
    const e::Mesa *m = e::GetMesa();
    // Both Mesa calls take the same arguments, so the flag just picks which one to make.
    if (!(bind ? m->BindTexImage : m->ReleaseTexImage)(m->display, s->mesa, buffer)) return Failed(m->GetError());
    return Succeeded();
}

EGL_API EGLBoolean eglBindTexImage(EGLDisplay dpy, EGLSurface surface, EGLint buffer) {
    return TexImage(dpy, surface, buffer, true);
}

EGL_API EGLBoolean eglReleaseTexImage(EGLDisplay dpy, EGLSurface surface, EGLint buffer) {
    return TexImage(dpy, surface, buffer, false);
}

EGL_API EGLBoolean eglBindAPI(EGLenum api) {
    if (!e::ServesApi(api)) return Failed(EGL_BAD_PARAMETER);
    // Only the thread's record changes here; Mesa is told of the API in eglCreateContext, just
    // before it makes a context.
    e::ThisThread().api = api;
    return Succeeded();
}

EGL_API EGLenum eglQueryAPI(void) {
    Succeeded();
    return e::ThisThread().api;
}

EGL_API EGLContext eglCreateContext(EGLDisplay dpy, EGLConfig config, EGLContext share, const EGLint *attributes) {
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_NO_CONTEXT;
    // A context without a config is allowed only when the extension is served. Otherwise the empty
    // handle goes through FindConfig like any other and fails as EGL_BAD_CONFIG. From here on a
    // null `c` means a context without a config.
    const bool configless = config == EGL_NO_CONFIG_KHR && e::Serves("EGL_KHR_no_config_context");
    const e::Config *c = configless ? nullptr : e::FindConfig(*d, config);
    if (!c && !configless) return Failed(EGL_BAD_CONFIG, EGL_NO_CONTEXT);
    // No share context is a valid request, while a handle that FindContext does not know is an
    // error, so the two cases are told apart by `share` and not by the null pointer.
    e::Context *shared = share == EGL_NO_CONTEXT ? nullptr : e::FindContext(*d, share);
    if (share != EGL_NO_CONTEXT && !shared) return Failed(EGL_BAD_CONTEXT, EGL_NO_CONTEXT);
    if (!d->Live()) return Failed(EGL_BAD_DISPLAY, EGL_NO_CONTEXT);
    const EGLenum api = e::ThisThread().api;
    if (EGLint error = e::CheckContextRequest(*d, c, api, attributes); error != EGL_SUCCESS)
        return Failed(error, EGL_NO_CONTEXT);
    const e::Mesa *m = e::GetMesa();
    m->BindAPI(api);  // the thread's API, which Mesa keeps per thread too
    auto made = std::make_unique<e::Context>();
    made->display = d;
    made->config = c;
    made->mesa = m->CreateContext(m->display, c ? c->mesa : EGL_NO_CONFIG_KHR, shared ? shared->mesa : EGL_NO_CONTEXT,
                                  attributes);
    if (made->mesa == EGL_NO_CONTEXT) return Failed(m->GetError(), EGL_NO_CONTEXT);
    // The backend's key for it is the record's address, as the driver's EGL
    // library would give its own.
    if (kwmIS_ERROR(kwoOS_CreateContext(d->local, made.get()))) {
        // The record goes with its unique_ptr on return, but the context Mesa has already made is
        // given back by hand.
        m->DestroyContext(m->display, made->mesa);
        return Failed(EGL_BAD_ALLOC, EGL_NO_CONTEXT);
    }
    // eglMakeCurrent reads this before it tells the backend of a binding.
    made->registered = true;
    // Moving the unique_ptr leaves the record where it is, so the address the backend has as its
    // key stays right, and so does the handle returned below. The record joins the list only after
    // every step that can fail.
    d->contexts.push_back(std::move(made));
    Succeeded();
    return d->contexts.back().get();
}

EGL_API EGLBoolean eglDestroyContext(EGLDisplay dpy, EGLContext context) {
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_FALSE;
    e::Context *c = e::FindContext(*d, context);
    if (!c) return Failed(EGL_BAD_CONTEXT);
    c->destroyed = true;  // a context current somewhere lives until it is released
    // As with surfaces, a context that is not current is freed at once and a current one when its
    // thread lets go.
    e::FreeIfDone(*d);
    return Succeeded();
}

EGL_API EGLBoolean eglMakeCurrent(EGLDisplay dpy, EGLSurface draw, EGLSurface read, EGLContext context) {
    e::Display *d = e::FindDisplay(dpy);
    if (!d) return Failed(EGL_BAD_DISPLAY);
    // A release uses the binding kept for the thread and not `dpy`, which only has to be a known
    // display; it need not be initialised.
    if (context == EGL_NO_CONTEXT) {
        if (draw != EGL_NO_SURFACE || read != EGL_NO_SURFACE) return Failed(EGL_BAD_MATCH);
        ReleaseCurrent();
        return Succeeded();
    }
    e::Current &me = e::ThisThread();
    // Has to come before the lock below: ReleaseCurrent locks the other display, and this way the
    // two locks are not held together.
    if (me.display && me.display != d) ReleaseCurrent();  // a binding on another display ends first
    std::lock_guard guard(d->lock);
    if (!d->initialised) return Failed(EGL_NOT_INITIALIZED);
    e::Context *c = e::FindContext(*d, context);
    if (!c) return Failed(EGL_BAD_CONTEXT);
    // Without surfaces (EGL_KHR_surfaceless_context), both or neither.
    const bool surfaceless = draw == EGL_NO_SURFACE && read == EGL_NO_SURFACE;
    // One surface without the other is EGL_BAD_MATCH even when the extension is served; having
    // neither passes only when it is.
    if ((draw == EGL_NO_SURFACE || read == EGL_NO_SURFACE) && !(surfaceless && e::Serves("EGL_KHR_surfaceless_context")))
        return Failed(EGL_BAD_MATCH);
    e::Surface *ds = surfaceless ? nullptr : e::FindSurface(*d, draw);
    e::Surface *rs = surfaceless ? nullptr : e::FindSurface(*d, read);
    if (!surfaceless && (!ds || !rs)) return Failed(EGL_BAD_SURFACE);
    // A surface marked current that is neither of this thread's two must belong to another thread.
    // Binding the same pair again, or swapping draw and read, therefore passes.
    auto elsewhere = [&](const e::Surface *s) { return s && s->current && s != me.draw && s != me.read; };
    if ((c->current && c != me.context) || elsewhere(ds) || elsewhere(rs)) return Failed(EGL_BAD_ACCESS);
    // One surface used for both draw and read is followed once, as the second entry is then null.
    // This comes before Mesa binds, so the size is settled by then.
    for (e::Surface *s : {ds, rs != ds ? rs : nullptr})  // a newly bound window's frame drawn at its size
        if (s && s != me.draw && s != me.read) e::FollowWindow(*d, *s);
    const e::Mesa *m = e::GetMesa();
    // The records change only after Mesa has accepted the binding, so a refusal here leaves the
    // flags and the thread's binding as they were.
    if (!m->MakeCurrent(m->display, ds ? ds->mesa : EGL_NO_SURFACE, rs ? rs->mesa : EGL_NO_SURFACE, c->mesa))
        return Failed(m->GetError());
    // Old flags are cleared before new ones are set. A context or surface in both bindings goes
    // false and then true; the other way round it would end up looking unbound and could be freed
    // while in use.
    for (bool *was : {me.context ? &me.context->current : nullptr, me.draw ? &me.draw->current : nullptr,
                      me.read ? &me.read->current : nullptr})
        if (was) *was = false;
    for (bool *now : {&c->current, ds ? &ds->current : nullptr, rs ? &rs->current : nullptr})
        if (now) *now = true;
    // Saved before the binding is overwritten, for LeftAndEntered to compare the old pair with the
    // new one.
    e::Surface *leftDraw = me.draw, *leftRead = me.read;
    me.display = d, me.context = c, me.draw = ds, me.read = rs;
    LeftAndEntered(*d, {leftDraw, leftRead}, {ds, rs});
    // The backend hears only of window drawing between records it knows, on a live display. When
    // the read surface is not a window, the draw window's id stands in for it. `rs` cannot be null
    // here, because a draw surface without a read surface was refused above.
    if (ds && ds->window && ds->registered && c->registered && d->Live())
        kwoOS_MakeCurrent(d->local, ds->xid, rs->window ? rs->xid : ds->xid, c, ds->resolveTarget);
    // What this thread has just left may have been destroyed while current; its flag is down now,
    // so it can go.
    e::FreeIfDone(*d);
    return Succeeded();
}

EGL_API EGLBoolean eglReleaseThread(void) {  // the thread as it began: nothing current, GLES bound
    ReleaseCurrent();
    e::ThisThread().api = EGL_OPENGL_ES_API;
    return Succeeded();
}

EGL_API EGLContext eglGetCurrentContext(void) {
    Succeeded();
    return e::ThisThread().context;
}

EGL_API EGLSurface eglGetCurrentSurface(EGLint which) {
    const e::Current &me = e::ThisThread();
    if (which != EGL_DRAW && which != EGL_READ) return Failed(EGL_BAD_PARAMETER, EGL_NO_SURFACE);
    Succeeded();
    // Null for a context bound without surfaces, which is EGL_NO_SURFACE.
    return which == EGL_DRAW ? me.draw : me.read;
}

EGL_API EGLDisplay eglGetCurrentDisplay(void) {
    Succeeded();
    return e::ThisThread().display ? e::ThisThread().display : EGL_NO_DISPLAY;
}

EGL_API EGLBoolean eglQueryContext(EGLDisplay dpy, EGLContext context, EGLint attribute, EGLint *value) {
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_FALSE;
    e::Context *c = e::FindContext(*d, context);
    if (!c) return Failed(EGL_BAD_CONTEXT);
    if (!value) return Failed(EGL_BAD_PARAMETER);
    // Answered from the record, with 0 for a context made without a config; other attributes are
    // Mesa's to answer.
    if (attribute == EGL_CONFIG_ID) {
        *value = c->config ? c->config->id : 0;
        return Succeeded();
    }
    const e::Mesa *m = e::GetMesa();
    if (!m->QueryContext(m->display, c->mesa, attribute, value)) return Failed(m->GetError());
    return Succeeded();
}

EGL_API EGLBoolean eglSwapBuffers(EGLDisplay dpy, EGLSurface surface) {
    e::Current &me = e::ThisThread();
    e::Display *d = nullptr;
    e::Surface *s = nullptr;
    {
        std::unique_lock<std::mutex> guard;
        d = Initialised(dpy, guard);
        if (!d) return EGL_FALSE;
        s = e::FindSurface(*d, surface);
        // The surface has to be the calling thread's draw surface; one bound only for reading
        // gives EGL_BAD_SURFACE.
        if (!s || me.draw != s || !me.context) return Failed(EGL_BAD_SURFACE);
        if (s->pixmap) e::FinishRendering(*d, *s);  // single-buffered: nothing to present
        // A pbuffer gets here with nothing done, so swapping it succeeds without effect.
        if (!s->window) return Succeeded();
    }
    // Called after the block above has let go of the display's lock. The surface and context are
    // current on this very thread, so a destroy from another thread only marks them and they
    // outlast the call.
    const EGLint error = e::Present(*d, *me.context, *s);
    return error == EGL_SUCCESS ? Succeeded() : Failed(error);
}

// The platform has no vertical blank: the interval is taken and no frame
// waits for it.
EGL_API EGLBoolean eglSwapInterval(EGLDisplay dpy, EGLint) {
    std::unique_lock<std::mutex> guard;
    if (!Initialised(dpy, guard)) return EGL_FALSE;
    // Only the binding is checked: no context is EGL_BAD_CONTEXT, and a context bound without
    // surfaces is EGL_BAD_SURFACE.
    if (!e::ThisThread().context) return Failed(EGL_BAD_CONTEXT);
    if (!e::ThisThread().draw) return Failed(EGL_BAD_SURFACE);
    return Succeeded();
}

EGL_API EGLBoolean eglCopyBuffers(EGLDisplay dpy, EGLSurface surface, EGLNativePixmapType pixmap) {
    std::unique_lock<std::mutex> guard;
    e::Display *d = Initialised(dpy, guard);
    if (!d) return EGL_FALSE;
    e::Surface *s = e::FindSurface(*d, surface);
    if (!s) return Failed(EGL_BAD_SURFACE);
    const EGLint error = e::CopyBuffers(*d, *s, ::Pixmap(pixmap));
    return error == EGL_SUCCESS ? Succeeded() : Failed(error);
}

// The rendering into the thread's pixmap surface is finished into its pixmap.
static void FinishIntoPixmap(const e::Current &me) {
    // Takes the display's lock itself, and that mutex is not recursive, so callers must not hold
    // it.
    if (!me.display || !me.draw || !me.draw->pixmap) return;
    std::lock_guard guard(me.display->lock);
    e::FinishRendering(*me.display, *me.draw);
}

EGL_API EGLBoolean eglWaitClient(void) {
    const e::Mesa *m = e::GetMesa();
    // Mesa finishes the client's commands first, so that what is then put into the pixmap includes
    // them. Without a current context there is nothing to wait for, and the call still succeeds.
    if (e::ThisThread().context && m) m->WaitClient();
    FinishIntoPixmap(e::ThisThread());
    return Succeeded();
}

EGL_API EGLBoolean eglWaitGL(void) { return eglWaitClient(); }

EGL_API EGLBoolean eglWaitNative(EGLint engine) {
    if (engine != EGL_CORE_NATIVE_ENGINE) return Failed(EGL_BAD_PARAMETER);
    const e::Current &me = e::ThisThread();
    if (me.display) {
        std::lock_guard guard(me.display->lock);
        // The order matters: GL's rendering goes into the pixmap first, then X catches up, and
        // only then are the pixels taken back. Taking them without finishing first would replace
        // rendering that had not reached the pixmap yet.
        if (me.draw && me.draw->pixmap) e::FinishRendering(*me.display, *me.draw);
        // Waits until the server has handled the requests sent on this connection; False keeps the
        // events already queued for the client.
        if (me.display->Live()) XSync(me.display->native, False);
        // What X drew into a pixmap being rendered into is in what GL renders on.
        if (me.draw && me.draw->pixmap) e::TakePixmapPixels(*me.display, *me.draw);
    }
    return Succeeded();
}

EGL_API __eglMustCastToProperFunctionPointerType eglGetProcAddress(const char *name) {
    if (!name) return nullptr;
    const std::string_view wanted(name);
    // This library's own EGL calls only (Mesa's would pass it by), and GL's.
    if (wanted.starts_with("egl")) return e::EntryPoint(name);
    // Names outside the two prefixes give null: "glClear" goes on to Mesa, while "XSync" stops
    // here.
    if (!wanted.starts_with("gl")) return nullptr;
    const e::Mesa *m = e::GetMesa();
    // Without Mesa a GL name has no address, so the answer is null.
    return m ? m->GetProcAddress(name) : nullptr;
}
