/*
 * Decides once per process what the library advertises and answers later questions from that
 * record. Lists() asks Mesa's display for its extensions and client APIs, picks EGL 1.4 or 1.5,
 * and builds the client and display strings. The small functions near the end read that record.
 * EntryPoint searches a fixed table whose rows carry the condition they are served under, which
 * EntryServed checks against the same record, so the names answered and the strings advertised
 * cannot drift apart.
 */
#include "extensions.h"

#include <EGL/eglext.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "devices.h"
#include "mesa.h"

namespace emuegl {

// Compares whole words, so "EGL_KHR_image" is not found in a list holding only
// "EGL_KHR_image_base", as a substring search would find it. With "a bc" the words compared are
// positions 0 to 1, then 2 to 4.
bool Listed(std::string_view list, std::string_view name) {
    for (std::size_t at = 0; at < list.size();) {
        // After the last word find gives npos; without the clip to the list's size, end + 1 would
        // wrap to 0 and the loop would start over for good.
        const std::size_t end = std::min(list.find(' ', at), list.size());
        if (list.substr(at, end - at) == name) return true;
        at = end + 1;
    }
    return false;
}

namespace {

// Forwarded to Mesa's surfaceless display: served where it offers them.
constexpr const char *kRendering[] = {
    "EGL_KHR_create_context",      "EGL_EXT_create_context_robustness", "EGL_KHR_no_config_context",
    "EGL_KHR_surfaceless_context", "EGL_KHR_fence_sync",                "EGL_KHR_wait_sync",
    "EGL_KHR_image_base",          "EGL_KHR_gl_texture_2D_image",       "EGL_KHR_gl_texture_cubemap_image",
    "EGL_KHR_gl_texture_3D_image", "EGL_KHR_gl_renderbuffer_image",     "EGL_KHR_gl_colorspace",
    "EGL_KHR_create_context_no_error",
};
// What EGL 1.5 takes in of the rendering's extensions (CL event syncs are
// only of eglCreateSync, so not advertised apart).
constexpr const char *kInEgl15[] = {
    "EGL_KHR_create_context", "EGL_EXT_create_context_robustness", "EGL_KHR_surfaceless_context",
    "EGL_KHR_fence_sync",     "EGL_KHR_wait_sync",                 "EGL_KHR_cl_event2",
    "EGL_KHR_image_base",     "EGL_KHR_gl_texture_2D_image",       "EGL_KHR_gl_colorspace",
};

// Whether Mesa's display serves what EGL 1.5 takes in; it says once why not.
bool Egl15(const Mesa &m, std::string_view mesa) {
    // The minor version counts only under major 1: 1.4 is refused, while a 2.0 would pass although
    // its minor is below 5.
    if (m.major < 1 || (m.major == 1 && m.minor < 5)) {
        std::fprintf(stderr, "orb-emu-egl: EGL 1.4: Mesa's display is EGL %d.%d\n", m.major, m.minor);
        return false;
    }
    // Stops at the first extension missing, so the message names one even if several are. It
    // appears once because the only caller is the initialiser in Lists().
    for (const char *e : kInEgl15)
        if (!Listed(mesa, e)) {
            std::fprintf(stderr, "orb-emu-egl: EGL 1.4: Mesa's display has no %s, which EGL 1.5 takes in\n", e);
            return false;
        }
    return true;
}

// The defaults are what holds when Mesa cannot be had: EGL 1.4 and GLES alone.
struct Served {
    std::string client, display;
    bool egl15 = false;
    bool desktopGl = false;
};

// The static is initialised by the first caller while other threads wait, and is const afterwards.
// ClientExtensions and DisplayExtensions hand out pointers into its strings, so these must not be
// changed or rebuilt later.
const Served &Lists() {
    static const Served served = [] {
        Served s;
        const Mesa *m = GetMesa();
        const char *mesa = m ? m->QueryString(m->display, EGL_EXTENSIONS) : nullptr;
        // Covers both no Mesa and a failed query; a string_view must not be made from a null
        // pointer.
        if (!mesa) mesa = "";
        s.egl15 = m && Egl15(*m, mesa);
        const char *apis = m ? m->QueryString(m->display, EGL_CLIENT_APIS) : nullptr;
        // Matching whole words matters here: "OpenGL_ES" contains "OpenGL" but must not count as
        // desktop GL.
        s.desktopGl = apis && Listed(apis, "OpenGL");
        s.client = "EGL_EXT_client_extensions EGL_EXT_platform_base EGL_EXT_platform_x11 "
                   "EGL_KHR_client_get_all_proc_addresses";
        if (s.egl15) s.client += " EGL_KHR_platform_x11";  // its display call is EGL 1.5's
        for (const char *e : {"EGL_EXT_device_base", "EGL_EXT_device_enumeration", "EGL_EXT_device_query"})
            if (ServesDevices(e)) s.client += std::string(" ") + e;
        s.display = "EGL_KHR_get_all_proc_addresses";
        // Only names in kRendering pass through. A further extension of Mesa's stays unadvertised
        // until it is added there, along with rows in kEntries for any functions it brings.
        for (const char *e : kRendering)
            if (Listed(mesa, e)) s.display += std::string(" ") + e;
        return s;
    }();
    return served;
}

using Address = __eglMustCastToProperFunctionPointerType;

struct Entry {
    const char *name;
    Address address;
    const char *servedWith;  // null: EGL 1.4; "1.5"; or the extension it belongs to
};

// The leading :: takes the global EGL function even if emuegl has one of the same name. The cast
// is not a constant expression, so kEntries cannot be constexpr like the tables above; a caller
// must cast the address back to the function's real type.
#define ORB_ENTRY(function, with) Entry{#function, reinterpret_cast<Address>(&::function), with}

// Core and suffixed forms have separate conditions: eglCreateSync needs EGL 1.5, while
// eglCreateSyncKHR needs just EGL_KHR_fence_sync and so can be served under 1.4. A function
// without a row here is answered with null.
const Entry kEntries[] = {
    ORB_ENTRY(eglBindAPI, nullptr), ORB_ENTRY(eglBindTexImage, nullptr), ORB_ENTRY(eglChooseConfig, nullptr),
    ORB_ENTRY(eglCopyBuffers, nullptr), ORB_ENTRY(eglCreateContext, nullptr),
    ORB_ENTRY(eglCreatePbufferFromClientBuffer, nullptr), ORB_ENTRY(eglCreatePbufferSurface, nullptr),
    ORB_ENTRY(eglCreatePixmapSurface, nullptr), ORB_ENTRY(eglCreateWindowSurface, nullptr),
    ORB_ENTRY(eglDestroyContext, nullptr), ORB_ENTRY(eglDestroySurface, nullptr),
    ORB_ENTRY(eglGetConfigAttrib, nullptr), ORB_ENTRY(eglGetConfigs, nullptr),
    ORB_ENTRY(eglGetCurrentContext, nullptr), ORB_ENTRY(eglGetCurrentDisplay, nullptr),
    ORB_ENTRY(eglGetCurrentSurface, nullptr), ORB_ENTRY(eglGetDisplay, nullptr), ORB_ENTRY(eglGetError, nullptr),
    ORB_ENTRY(eglGetProcAddress, nullptr), ORB_ENTRY(eglInitialize, nullptr), ORB_ENTRY(eglMakeCurrent, nullptr),
    ORB_ENTRY(eglQueryAPI, nullptr), ORB_ENTRY(eglQueryContext, nullptr), ORB_ENTRY(eglQueryString, nullptr),
    ORB_ENTRY(eglQuerySurface, nullptr), ORB_ENTRY(eglReleaseTexImage, nullptr),
    ORB_ENTRY(eglReleaseThread, nullptr), ORB_ENTRY(eglSurfaceAttrib, nullptr), ORB_ENTRY(eglSwapBuffers, nullptr),
    ORB_ENTRY(eglSwapInterval, nullptr), ORB_ENTRY(eglTerminate, nullptr), ORB_ENTRY(eglWaitClient, nullptr),
    ORB_ENTRY(eglWaitGL, nullptr), ORB_ENTRY(eglWaitNative, nullptr),

    ORB_ENTRY(eglCreateSync, "1.5"), ORB_ENTRY(eglDestroySync, "1.5"), ORB_ENTRY(eglClientWaitSync, "1.5"),
    ORB_ENTRY(eglGetSyncAttrib, "1.5"), ORB_ENTRY(eglWaitSync, "1.5"), ORB_ENTRY(eglCreateImage, "1.5"),
    ORB_ENTRY(eglDestroyImage, "1.5"), ORB_ENTRY(eglGetPlatformDisplay, "1.5"),
    ORB_ENTRY(eglCreatePlatformWindowSurface, "1.5"), ORB_ENTRY(eglCreatePlatformPixmapSurface, "1.5"),

    ORB_ENTRY(eglGetPlatformDisplayEXT, "EGL_EXT_platform_base"),
    ORB_ENTRY(eglCreatePlatformWindowSurfaceEXT, "EGL_EXT_platform_base"),
    ORB_ENTRY(eglCreatePlatformPixmapSurfaceEXT, "EGL_EXT_platform_base"),
    ORB_ENTRY(eglCreateSyncKHR, "EGL_KHR_fence_sync"), ORB_ENTRY(eglDestroySyncKHR, "EGL_KHR_fence_sync"),
    ORB_ENTRY(eglClientWaitSyncKHR, "EGL_KHR_fence_sync"), ORB_ENTRY(eglGetSyncAttribKHR, "EGL_KHR_fence_sync"),
    ORB_ENTRY(eglWaitSyncKHR, "EGL_KHR_wait_sync"),
    ORB_ENTRY(eglCreateImageKHR, "EGL_KHR_image_base"), ORB_ENTRY(eglDestroyImageKHR, "EGL_KHR_image_base"),
    ORB_ENTRY(eglQueryDevicesEXT, "EGL_EXT_device_enumeration"),
    ORB_ENTRY(eglQueryDeviceStringEXT, "EGL_EXT_device_query"),
    ORB_ENTRY(eglQueryDeviceAttribEXT, "EGL_EXT_device_query"),
    ORB_ENTRY(eglQueryDisplayAttribEXT, "EGL_EXT_device_query"),
};

#undef ORB_ENTRY

// The null test comes first because strcmp cannot take null. An extension may be of either kind,
// so both lists are searched: EGL_EXT_platform_base is found in the client one, EGL_KHR_fence_sync
// in the display one.
bool EntryServed(const Entry &e) {
    if (!e.servedWith) return true;
    if (std::strcmp(e.servedWith, "1.5") == 0) return Lists().egl15;
    return Listed(Lists().client, e.servedWith) || Serves(e.servedWith);
}

}  // namespace

const char *ClientExtensions() { return Lists().client.c_str(); }

const char *DisplayExtensions() { return Lists().display.c_str(); }

// Knows display extensions only; a client extension such as EGL_EXT_platform_base gives false.
bool Serves(const char *displayExtension) { return Listed(Lists().display, displayExtension); }

EGLint MinorVersion() { return Lists().egl15 ? 5 : 4; }

const char *ClientApis() { return Lists().desktopGl ? "OpenGL OpenGL_ES" : "OpenGL_ES"; }

// The three GLES bits make 0x45 (0x1, 0x4 and 0x40); desktop GL adds 0x8, giving 0x4D.
EGLint RenderableApis() {
    constexpr EGLint kGles = EGL_OPENGL_ES_BIT | EGL_OPENGL_ES2_BIT | EGL_OPENGL_ES3_BIT;
    return Lists().desktopGl ? kGles | EGL_OPENGL_BIT : kGles;
}

// GLES is accepted before Lists() is reached, so asking for it does not load Mesa.
bool ServesApi(EGLenum api) { return api == EGL_OPENGL_ES_API || (api == EGL_OPENGL_API && Lists().desktopGl); }

// Null means either an unknown name or a known one whose condition does not hold. EGL 1.4 names
// are answered without consulting Lists(), and so without loading Mesa.
Address EntryPoint(const char *name) {
    for (const Entry &e : kEntries)
        if (std::strcmp(e.name, name) == 0) return EntryServed(e) ? e.address : nullptr;
    return nullptr;
}

}  // namespace emuegl
