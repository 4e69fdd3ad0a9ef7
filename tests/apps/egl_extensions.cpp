// A program of the suite's own for the library's extensions, as real
// programs (waffle, piglit) find them: the extension strings name only what
// the program below exercises, and every entry point advertised is there and
// works: EGL 1.5's platform display, window surface (in sRGB) and pixmap
// surface, a GLES 3 context by
// EGL_KHR_create_context and a GLES 1 one, fence syncs signalled after
// glFinish, EGL images of textures and a renderbuffer seen through another
// texture, a surfaceless context, a context without GL errors, a context
// without a config, the devices of the rendering, and a
// terminated display's syncs and images gone.  Its frames are judged by the
// library's checker (the test asks for every frame).  It prints what went
// wrong and exits 1, or exits 0.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "egl_checks.h"
// After GLES 2's own header, which these extend.
#include <GLES2/gl2ext.h>
#include <GLES3/gl3.h>

namespace {

using eglchecks::ChooseWindowConfig, eglchecks::Expect, eglchecks::Frames, eglchecks::MakeWindow;

// The match is of whole names between spaces, so EGL_KHR_image is not found in a list that holds
// EGL_KHR_image_base. A null list, which a failed string query gives, reads as an empty one and
// makes the answer false.
bool Listed(const char *list, std::string_view name) {
    const std::string_view all = list ? list : "";
    for (std::size_t at = 0; at < all.size();) {
        // The last name has no space after it: find then gives npos, which min cuts to the length.
        // For "A BC", of length 4, the names end at 1 and 4, and the next start, 5, ends the loop.
        const std::size_t end = std::min(all.find(' ', at), all.size());
        if (all.substr(at, end - at) == name) return true;
        at = end + 1;
    }
    return false;
}

// Each name of `list` is one of `known`, and each of `required` is in it.
void ListsOnly(const char *list, const std::vector<std::string_view> &known,
               const std::vector<std::string_view> &required, const char *what) {
    const std::string_view all = list ? list : "";
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find(' ', at), all.size());
        const std::string_view name = all.substr(at, end - at);
        // Two spaces in a row, or one at the front, give an empty name, which is passed over and
        // not reported as unknown.
        if (!name.empty() && std::find(known.begin(), known.end(), name) == known.end()) {
            std::printf("FAILED: %s names %.*s, which nothing here exercises\n", what, int(name.size()), name.data());
            ++eglchecks::failures;
        }
        at = end + 1;
    }
    // A caller that passes the same vector twice asks for exactly those names, in any order; an
    // empty `required` leaves each known name optional, as for the devices.
    for (std::string_view name : required)
        if (!Listed(list, name)) {
            // A string_view has no terminating null at the name's end, so the length goes to
            // printf along with the pointer.
            std::printf("FAILED: %s lacks %.*s\n", what, int(name.size()), name.data());
            ++eglchecks::failures;
        }
}

// Run passes this list both as the known and as the required names, so an extension the library
// gains or loses fails the test until the list follows. The same goes for kDisplay.
const std::vector<std::string_view> kClient = {"EGL_EXT_client_extensions", "EGL_EXT_platform_base",
                                               "EGL_EXT_platform_x11", "EGL_KHR_platform_x11",
                                               "EGL_KHR_client_get_all_proc_addresses", "EGL_EXT_device_base",
                                               "EGL_EXT_device_enumeration", "EGL_EXT_device_query"};
const std::vector<std::string_view> kDisplay = {
    "EGL_KHR_create_context",      "EGL_EXT_create_context_robustness", "EGL_KHR_no_config_context",
    "EGL_KHR_surfaceless_context", "EGL_KHR_fence_sync",                "EGL_KHR_wait_sync",
    "EGL_KHR_image_base",          "EGL_KHR_gl_texture_2D_image",       "EGL_KHR_gl_texture_cubemap_image",
    "EGL_KHR_gl_texture_3D_image", "EGL_KHR_gl_renderbuffer_image",     "EGL_KHR_gl_colorspace",
    "EGL_KHR_get_all_proc_addresses", "EGL_KHR_create_context_no_error"};
// A device's: of the devices of Mesa's software rasteriser, and queries only.
const std::vector<std::string_view> kDevice = {"EGL_MESA_device_software", "EGL_EXT_device_drm",
                                               "EGL_EXT_device_drm_render_node"};

// The entry points eglGetProcAddress answers, by what serves them.
struct EntryPoints {
    // Used in the failure message alone; the lookup goes by the names.
    const char *servedBy;
    std::vector<const char *> names;
};
const EntryPoints kEntryPoints[] = {
    {"EGL_KHR_get_all_proc_addresses",
     {"eglGetError", "eglInitialize", "eglChooseConfig", "eglCreateContext", "eglMakeCurrent", "eglSwapBuffers",
      "eglQueryString", "eglBindAPI", "eglGetCurrentContext", "eglReleaseThread", "eglWaitClient"}},
    {"EGL_EXT_platform_base",
     {"eglGetPlatformDisplayEXT", "eglCreatePlatformWindowSurfaceEXT", "eglCreatePlatformPixmapSurfaceEXT"}},
    {"EGL_KHR_fence_sync", {"eglCreateSyncKHR", "eglDestroySyncKHR", "eglClientWaitSyncKHR", "eglGetSyncAttribKHR"}},
    {"EGL_KHR_wait_sync", {"eglWaitSyncKHR"}},
    {"EGL_KHR_image_base", {"eglCreateImageKHR", "eglDestroyImageKHR"}},
    {"EGL_EXT_device_enumeration", {"eglQueryDevicesEXT"}},
    {"EGL_EXT_device_query", {"eglQueryDeviceStringEXT", "eglQueryDeviceAttribEXT", "eglQueryDisplayAttribEXT"}},
    {"EGL 1.5",
     {"eglCreateSync", "eglDestroySync", "eglClientWaitSync", "eglGetSyncAttrib", "eglWaitSync", "eglCreateImage",
      "eglDestroyImage", "eglGetPlatformDisplay", "eglCreatePlatformWindowSurface", "eglCreatePlatformPixmapSurface"}},
};
// Names of extensions the library does not advertise, and of none.
const char *const kNotServed[] = {"eglSignalSyncKHR", "eglCreateDRMImageMESA", "eglGetPlatformDeviceEXT",
                                  "eglSwapBuffersWithDamageKHR", "eglNoSuchCall"};

// Pointers are only compared with null here; the calls themselves are made by the functions below.
// The second loop asks more than EGL promises, since EGL lets eglGetProcAddress return a pointer
// for a function that is not supported.
void EveryEntryPointAdvertisedIsThere() {
    for (const EntryPoints &e : kEntryPoints)
        for (const char *name : e.names)
            if (!eglGetProcAddress(name)) {
                std::printf("FAILED: eglGetProcAddress(%s) of %s is null\n", name, e.servedBy);
                ++eglchecks::failures;
            }
    for (const char *name : kNotServed)
        if (eglGetProcAddress(name)) {
            std::printf("FAILED: eglGetProcAddress(%s) answers what is not advertised\n", name);
            ++eglchecks::failures;
        }
}

template <class F>
F Proc(const char *name) {
    // Nothing checks that F is the type of the function named, so each call must pair the two
    // correctly. A null answer passes through the cast unchanged, and callers test it before they
    // call.
    return reinterpret_cast<F>(eglGetProcAddress(name));
}

// EGL 1.5's sync and image calls, found as a program built for EGL 1.4
// finds them (in the library of EGL 1.4 they are not there).
struct Egl15 {
    // The member initialisers do the lookups, so each Egl15 object built asks eglGetProcAddress
    // again and nothing is shared between the functions that make one.
    PFNEGLCREATESYNCPROC createSync = Proc<PFNEGLCREATESYNCPROC>("eglCreateSync");
    PFNEGLDESTROYSYNCPROC destroySync = Proc<PFNEGLDESTROYSYNCPROC>("eglDestroySync");
    PFNEGLCLIENTWAITSYNCPROC clientWait = Proc<PFNEGLCLIENTWAITSYNCPROC>("eglClientWaitSync");
    PFNEGLGETSYNCATTRIBPROC syncAttrib = Proc<PFNEGLGETSYNCATTRIBPROC>("eglGetSyncAttrib");
    PFNEGLWAITSYNCPROC waitSync = Proc<PFNEGLWAITSYNCPROC>("eglWaitSync");
    PFNEGLDESTROYIMAGEPROC destroyImage = Proc<PFNEGLDESTROYIMAGEPROC>("eglDestroyImage");

    // To be asked before a member is called, since each may be null. Callers put it first in an &&
    // chain or return early on it.
    bool Found() const { return createSync && destroySync && clientWait && syncAttrib && waitSync && destroyImage; }
};

// The colour of a 2D texture's first texel, read through a framebuffer.
std::vector<GLubyte> TexelOf(GLuint texture) {
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    // If the framebuffer is not complete nothing is read and the zeros stay. They differ from the
    // 40, 80, 160, 255 the caller compares with, so an unreadable texture counts as a failure
    // there.
    std::vector<GLubyte> texel(4, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE)
        glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texel.data());
    // The window's framebuffer is bound again, not whichever was bound before the call, so a
    // caller with a framebuffer of its own must rebind it.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    return texel;
}

// A 2x2 picture of four equal RGBA texels: reading any one of them is enough, and neither row
// order nor a flip matters. The red, green and blue values differ, so swapped channels would show.
const GLubyte kTexels[4 * 4] = {40, 80, 160, 255, 40, 80, 160, 255, 40, 80, 160, 255, 40, 80, 160, 255};

// A GL object holding kTexels, for each image target.  Mesa's GL binds to
// a 2D texture only images of 2D textures and renderbuffers (another's it
// refuses with GL_INVALID_OPERATION): of the others the image is made.
struct Source {
    const char *name;
    EGLenum target;
    // Called with a GL context current; it returns the name of a new object and leaves that object
    // bound to its target.
    GLuint (*make)();
    // When false, only the making and the destroying of the image are checked, not its texels.
    bool seenAs2D;
};

GLuint Texture2D() {
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, kTexels);
    // The default minifying filter expects mipmaps, and a texture with level 0 alone would be
    // incomplete under it. GL_NEAREST makes this single level enough.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    return t;
}

GLuint CubeMap() {
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_CUBE_MAP, t);
    // The six face targets are consecutive values, so counting from positive X to negative Z
    // visits each one. All six need an image of the same size for the cube map to be complete,
    // though kSources takes just the negative Y face.
    for (GLenum face = GL_TEXTURE_CUBE_MAP_POSITIVE_X; face <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z; ++face)
        glTexImage2D(face, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, kTexels);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    return t;
}

GLuint Texture3D() {  // a GLES 3 context's
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_3D, t);
    // With a depth of 1 the 2 x 2 x 1 texels use exactly the 16 bytes of kTexels. The image's
    // attributes name no slice, so EGL takes its default, slice 0, the one there is.
    glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 2, 2, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, kTexels);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    return t;
}

// Texels can't be uploaded to a renderbuffer as to a texture, so it is attached to a passing
// framebuffer and cleared to the colour of kTexels. The storage outlives that framebuffer.
GLuint Renderbuffer() {
    GLuint r = 0, framebuffer = 0;
    glGenRenderbuffers(1, &r);
    glBindRenderbuffer(GL_RENDERBUFFER, r);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 2, 2);
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, r);
    // Dividing by 255 gives values that an 8-bit channel stores as 40, 80 and 160 again, so the
    // byte comparison with kTexels holds for this source too.
    glClearColor(40 / 255.0f, 80 / 255.0f, 160 / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // The clear is finished before the renderbuffer is handed on, so an image made of it doesn't
    // depend on pending drawing.
    glFinish();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    return r;
}

const Source kSources[] = {
    {"a 2D texture", EGL_GL_TEXTURE_2D, Texture2D, true},
    {"a cube map's face", EGL_GL_TEXTURE_CUBE_MAP_NEGATIVE_Y, CubeMap, false},
    {"a 3D texture's slice", EGL_GL_TEXTURE_3D, Texture3D, false},
    {"a renderbuffer", EGL_GL_RENDERBUFFER, Renderbuffer, true},
};

// Each source's image, bound to a new texture by GL_OES_EGL_image, shows
// the source's texels (the KHR form); one image is left for eglTerminate.
EGLImage ImagesSeenThroughAnotherTexture(EGLDisplay egl, EGLContext context) {
    auto createImage = Proc<PFNEGLCREATEIMAGEKHRPROC>("eglCreateImageKHR");
    auto destroyImage = Proc<PFNEGLDESTROYIMAGEKHRPROC>("eglDestroyImageKHR");
    auto targetTexture = Proc<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>("glEGLImageTargetTexture2DOES");
    // The comma expression records the failure and then yields the null handle to return; the sync
    // function below leaves in the same way.
    if (!createImage || !destroyImage || !targetTexture) return Expect(false, "the image calls"), EGL_NO_IMAGE;
    EGLImage kept = EGL_NO_IMAGE;
    for (const Source &s : kSources) {
        const GLuint source = s.make();
        // Without EGL_IMAGE_PRESERVED_KHR set to true, EGL may leave the source's texels undefined
        // once the image is made, and the comparison below would prove nothing.
        const EGLint attributes[] = {EGL_IMAGE_PRESERVED_KHR, EGL_TRUE, EGL_NONE};
        // EGL takes a GL object's name in a pointer-typed parameter, so the integer is widened to
        // pointer size before the cast. The context passed must be the one the source was made in.
        EGLImageKHR image = createImage(egl, context, s.target, reinterpret_cast<EGLClientBuffer>(std::uintptr_t(source)),
                                        attributes);
        if (image == EGL_NO_IMAGE_KHR) {
            std::printf("FAILED: an EGL image of %s (EGL error 0x%x)\n", s.name, unsigned(eglGetError()));
            ++eglchecks::failures;
            continue;
        }
        if (s.seenAs2D) {
            GLuint seen = 0;
            glGenTextures(1, &seen);
            glBindTexture(GL_TEXTURE_2D, seen);
            // The new texture takes the image's storage in place of an upload of its own. It needs
            // no filter setting, because TexelOf reads it as a framebuffer attachment and doesn't
            // sample it.
            targetTexture(GL_TEXTURE_2D, image);
            const std::vector<GLubyte> texel = TexelOf(seen);
            glDeleteTextures(1, &seen);
            if (std::memcmp(texel.data(), kTexels, 4) != 0) {
                std::printf("FAILED: the image of %s shows %u,%u,%u,%u\n", s.name, texel[0], texel[1], texel[2],
                            texel[3]);
                ++eglchecks::failures;
            }
        }
        // The first image that could be made is kept, normally the 2D texture's, and the later
        // ones are destroyed. With four sources that work, three go through eglDestroyImageKHR and
        // one is returned.
        if (kept == EGL_NO_IMAGE) {
            kept = image;
        } else {
            Expect(destroyImage(egl, image), "an image destroyed");
        }
    }
    // eglGetError reports on the latest EGL call of the thread and resets it, so it has to follow
    // the refused call directly. The && keeps that order and skips the query when the call wrongly
    // succeeds.
    Expect(createImage(egl, context, EGL_NATIVE_PIXMAP_KHR, nullptr, nullptr) == EGL_NO_IMAGE_KHR &&
               eglGetError() == EGL_BAD_PARAMETER,
           "no image of a target not advertised");
    // The library has to look a handle up among those it gave out and refuse this one, not follow
    // it as a pointer.
    Expect(!destroyImage(egl, reinterpret_cast<EGLImageKHR>(std::uintptr_t(0x1234))) && eglGetError() == EGL_BAD_PARAMETER,
           "no destroying of an image never made");
    return kept;
}

// A fence after the frame's commands is signalled once glFinish returns,
// in either form; a wait on it is taken.  One fence is left for eglTerminate.
EGLSyncKHR FencesSignalledAfterGlFinish(EGLDisplay egl) {
    auto createSync = Proc<PFNEGLCREATESYNCKHRPROC>("eglCreateSyncKHR");
    auto destroySync = Proc<PFNEGLDESTROYSYNCKHRPROC>("eglDestroySyncKHR");
    auto clientWait = Proc<PFNEGLCLIENTWAITSYNCKHRPROC>("eglClientWaitSyncKHR");
    auto syncAttrib = Proc<PFNEGLGETSYNCATTRIBKHRPROC>("eglGetSyncAttribKHR");
    auto waitSync = Proc<PFNEGLWAITSYNCKHRPROC>("eglWaitSyncKHR");
    if (!createSync || !destroySync || !clientWait || !syncAttrib || !waitSync)
        return Expect(false, "the sync calls"), EGL_NO_SYNC_KHR;
    // Gives the fence a command to stand behind. It needs the current context that Run has set up,
    // as the creation of the fence does.
    glClear(GL_COLOR_BUFFER_BIT);
    EGLSyncKHR fence = createSync(egl, EGL_SYNC_FENCE_KHR, nullptr);
    Expect(fence != EGL_NO_SYNC_KHR, "a fence sync");
    EGLint type = 0, status = 0;
    Expect(syncAttrib(egl, fence, EGL_SYNC_TYPE_KHR, &type) && type == EGL_SYNC_FENCE_KHR, "of the fence type");
    // Before this call the fence may or may not be signalled, so the status is read only
    // afterwards, when the commands ahead of the fence are complete.
    glFinish();
    Expect(syncAttrib(egl, fence, EGL_SYNC_STATUS_KHR, &status) && status == EGL_SIGNALED_KHR,
           "signalled after glFinish");
    // The fence is signalled already, so even an endless timeout returns at once, and the answer
    // must be satisfied and not expired.
    Expect(clientWait(egl, fence, EGL_SYNC_FLUSH_COMMANDS_BIT_KHR, EGL_FOREVER_KHR) == EGL_CONDITION_SATISFIED_KHR,
           "a client wait on it is satisfied");
    Expect(waitSync(egl, fence, 0) == EGL_TRUE, "a server wait on it is taken");
    Expect(destroySync(egl, fence), "the fence destroyed");
    // Destroying the same handle twice shows that the first call really removed it.
    Expect(!destroySync(egl, fence) && eglGetError() == EGL_BAD_PARAMETER, "and its handle gone");
    Expect(createSync(egl, EGL_SYNC_REUSABLE_KHR, nullptr) == EGL_NO_SYNC_KHR && eglGetError() == EGL_BAD_ATTRIBUTE,
           "no reusable syncs, which are not advertised");

    // The second round repeats the checks through the core names. Its fence is not destroyed here
    // but returned, for Run to look for after eglTerminate.
    const Egl15 egl15;
    if (!egl15.Found()) return Expect(false, "EGL 1.5's sync calls"), EGL_NO_SYNC;
    glClear(GL_COLOR_BUFFER_BIT);
    EGLSync core = egl15.createSync(egl, EGL_SYNC_FENCE, nullptr);
    Expect(core != EGL_NO_SYNC, "an EGL 1.5 fence");
    glFinish();
    // The core query writes an EGLAttrib, which is as wide as a pointer, where the KHR one writes
    // an EGLint; the `status` above would be too small for it on a 64-bit platform.
    EGLAttrib coreStatus = 0;
    Expect(egl15.syncAttrib(egl, core, EGL_SYNC_STATUS, &coreStatus) && coreStatus == EGL_SIGNALED,
           "signalled after glFinish too");
    // The timeout is in nanoseconds: 1000000000 is one second, which bounds the wait if the fence
    // were not signalled.
    Expect(egl15.clientWait(egl, core, 0, 1000000000) == EGL_CONDITION_SATISFIED && egl15.waitSync(egl, core, 0),
           "both waits on it are satisfied");
    return core;
}

// Bound without a surface it renders into a framebuffer of its own.
void SurfacelessContext(EGLDisplay egl, EGLContext context, EGLSurface window) {
    // The context was current on the window until now; this call unbinds the surface but keeps the
    // context and its objects.
    Expect(eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, context), "a context current without surfaces");
    Expect(eglGetCurrentContext() == context && eglGetCurrentSurface(EGL_DRAW) == EGL_NO_SURFACE,
           "current, with no surface");
    // The texture starts with the colour of kTexels and is then cleared to red, so reading 255, 0,
    // 0, 255 shows that the clear took effect and not merely that the texture is readable.
    const GLuint texture = Texture2D();
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    GLubyte texel[4] = {};
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    Expect(texel[0] == 255 && texel[1] == 0 && texel[2] == 0 && texel[3] == 255, "it renders");
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &texture);
    // A refused eglMakeCurrent leaves the previous binding in place, so the context is still
    // current here and the release that follows has something to release.
    Expect(!eglMakeCurrent(egl, window, EGL_NO_SURFACE, context) && eglGetError() == EGL_BAD_MATCH,
           "a draw surface without a read one is refused");
    // The thread has no context from here on, which the next check needs. Whatever runs after this
    // function must bind a context again.
    Expect(eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), "released");
    const Egl15 egl15;
    Expect(egl15.Found() && egl15.createSync(egl, EGL_SYNC_FENCE, nullptr) == EGL_NO_SYNC &&
               eglGetError() == EGL_BAD_MATCH,
           "no fence without a current context");
}

// The display's device is one of those enumerated, Mesa's software one,
// and each device names only extensions of queries; what is no device or
// no attribute is refused with the extensions' errors.
void DevicesOfTheRendering(EGLDisplay egl) {
    auto devices = Proc<PFNEGLQUERYDEVICESEXTPROC>("eglQueryDevicesEXT");
    auto deviceString = Proc<PFNEGLQUERYDEVICESTRINGEXTPROC>("eglQueryDeviceStringEXT");
    auto deviceAttribute = Proc<PFNEGLQUERYDEVICEATTRIBEXTPROC>("eglQueryDeviceAttribEXT");
    auto displayAttribute = Proc<PFNEGLQUERYDISPLAYATTRIBEXTPROC>("eglQueryDisplayAttribEXT");
    // The pointers are tested together up front, so the rest of the function calls them without
    // further checks.
    if (!devices || !deviceString || !deviceAttribute || !displayAttribute) return Expect(false, "the device calls");
    EGLint count = 0;
    // With no array given, the call only reports how many devices there are; that number sizes the
    // array for the second call.
    Expect(devices(0, nullptr, &count) && count > 0, "devices counted");
    // A negative count is raised to 0, since converted to size_t it would ask for an enormous
    // vector.
    std::vector<EGLDeviceEXT> all(std::size_t(std::max(count, 0)));
    Expect(devices(count, all.data(), &count) && std::size_t(count) == all.size(), "devices enumerated");
    // No extension is required of each device, because the list may hold others besides the
    // software one, which is checked on its own below.
    for (EGLDeviceEXT device : all) ListsOnly(deviceString(device, EGL_EXTENSIONS), kDevice, {}, "a device's extensions");
    // The attribute's value is the device handle itself, carried in a pointer-wide integer. If the
    // query fails it stays 0, the device below is null, and the next check fails as well instead
    // of using a stray handle.
    EGLAttrib rendering = 0;
    Expect(displayAttribute(egl, EGL_DEVICE_EXT, &rendering) &&
               std::find(all.begin(), all.end(), reinterpret_cast<EGLDeviceEXT>(rendering)) != all.end(),
           "the display's device is one of them");
    const EGLDeviceEXT device = reinterpret_cast<EGLDeviceEXT>(rendering);
    Expect(Listed(deviceString(device, EGL_EXTENSIONS), "EGL_MESA_device_software"), "it is the software device");
    Expect(!deviceString(EGL_NO_DEVICE_EXT, EGL_EXTENSIONS) && eglGetError() == EGL_BAD_DEVICE_EXT,
           "no device has no extensions");
    Expect(!deviceString(device, EGL_VENDOR) && eglGetError() == EGL_BAD_PARAMETER, "a device has no vendor string");
    EGLAttrib value = 0;
    // EGL_DEVICE_EXT is an attribute of a display, not of a device, and EGL_VENDOR in the check
    // after it names a string; each is a valid token put to the wrong query.
    Expect(!deviceAttribute(device, EGL_DEVICE_EXT, &value) && eglGetError() == EGL_BAD_ATTRIBUTE,
           "a device attribute not defined");
    Expect(!displayAttribute(egl, EGL_VENDOR, &value) && eglGetError() == EGL_BAD_ATTRIBUTE,
           "a display attribute not defined");
}

// The vector comes by value so that the terminator can be appended to it: callers pass just name
// and value pairs, without EGL_NONE. The context shares no objects with another, and
// EGL_NO_CONTEXT comes back on failure for the caller to check.
EGLContext Context(EGLDisplay egl, EGLConfig config, std::vector<EGLint> attributes) {
    attributes.push_back(EGL_NONE);
    return eglCreateContext(egl, config, EGL_NO_CONTEXT, attributes.data());
}

// A context whose GL reports no errors, as its flags say.
void NoErrorContext(EGLDisplay egl, EGLConfig config, EGLSurface window) {
    constexpr GLenum kContextFlags = 0x821E;  // GLES 3.2's GL_CONTEXT_FLAGS
    const EGLContext context =
        Context(egl, config, {EGL_CONTEXT_MAJOR_VERSION_KHR, 3, EGL_CONTEXT_OPENGL_NO_ERROR_KHR, EGL_TRUE});
    Expect(context != EGL_NO_CONTEXT && eglMakeCurrent(egl, window, window, context), "a no-error context current");
    GLint flags = 0;
    glGetIntegerv(kContextFlags, &flags);
    Expect(flags & GL_CONTEXT_FLAG_NO_ERROR_BIT_KHR, "its flags say it has no errors");
    // The context is released first, since EGL puts off destroying one that is still current. The
    // thread is again left without a context.
    Expect(eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) && eglDestroyContext(egl, context),
           "the no-error context destroyed");
}

// Without a current context glGetString gives null, and the answer is false. Only the start is
// compared, so "OpenGL ES 3" accepts 3.0 as well as 3.2.
bool VersionIs(const char *prefix) {
    const char *version = reinterpret_cast<const char *>(glGetString(GL_VERSION));
    return version && std::strncmp(version, prefix, std::strlen(prefix)) == 0;
}

// The order matters: the display is initialised before it is queried, the fences and images need
// the GLES 3 context current, and the surfaceless check that follows them leaves none current. A
// missing platform call ends the run early, while other failures are counted and the run goes on.
void Run(Display *dpy) {
    // Client extensions belong to no display, so they can be asked for before one exists.
    ListsOnly(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), kClient, kClient, "the client extensions");
    auto platformDisplay = Proc<PFNEGLGETPLATFORMDISPLAYPROC>("eglGetPlatformDisplay");
    auto platformWindow = Proc<PFNEGLCREATEPLATFORMWINDOWSURFACEPROC>("eglCreatePlatformWindowSurface");
    if (!platformDisplay || !platformWindow) return Expect(false, "EGL 1.5's platform calls");
    const EGLAttrib screen[] = {EGL_PLATFORM_X11_SCREEN_KHR, DefaultScreen(dpy), EGL_NONE};
    EGLDisplay egl = platformDisplay(EGL_PLATFORM_X11_KHR, dpy, screen);
    // The same connection must give the same EGLDisplay by either route; two handles would mean
    // two separate sets of surfaces, syncs and images.
    Expect(egl != EGL_NO_DISPLAY && egl == eglGetDisplay(dpy), "EGL 1.5's platform display is the connection's");
    EGLint major = 0, minor = 0;
    Expect(eglInitialize(egl, &major, &minor) && major == 1 && minor == 5, "EGL 1.5");
    const char *version = eglQueryString(EGL_NO_DISPLAY, EGL_VERSION);
    Expect(version && std::strncmp(version, "1.5", 3) == 0, "the client's version is 1.5 too");
    ListsOnly(eglQueryString(egl, EGL_EXTENSIONS), kDisplay, kDisplay, "the display extensions");
    EveryEntryPointAdvertisedIsThere();
    DevicesOfTheRendering(egl);

    // GLES 3 by EGL_KHR_create_context, on an sRGB window surface.
    const EGLConfig es3 = ChooseWindowConfig(egl, dpy, EGL_OPENGL_ES3_BIT_KHR);
    const EGLContext gles3 =
        Context(egl, es3, {EGL_CONTEXT_MAJOR_VERSION_KHR, 3, EGL_CONTEXT_MINOR_VERSION_KHR, 0,
                           EGL_CONTEXT_OPENGL_ROBUST_ACCESS_EXT, EGL_TRUE});
    Expect(gles3 != EGL_NO_CONTEXT, "a robust GLES 3 context");
    Window first = MakeWindow(dpy, 30, 30, 180, 120);
    const EGLAttrib srgb[] = {EGL_GL_COLORSPACE, EGL_GL_COLORSPACE_SRGB, EGL_NONE};
    // The platform call takes the address of the Window, whereas eglCreateWindowSurface, used for
    // the second window, takes the Window's value. Mixing the two up would compile in places and
    // name the wrong window.
    EGLSurface window = platformWindow(egl, es3, &first, srgb);
    EGLint colorspace = 0;
    Expect(window != EGL_NO_SURFACE && eglQuerySurface(egl, window, EGL_GL_COLORSPACE, &colorspace) &&
               colorspace == EGL_GL_COLORSPACE_SRGB,
           "an sRGB window surface by EGL 1.5's call");
    auto platformPixmap = Proc<PFNEGLCREATEPLATFORMPIXMAPSURFACEPROC>("eglCreatePlatformPixmapSurface");
    Pixmap pixmap = XCreatePixmap(dpy, DefaultRootWindow(dpy), 16, 16, unsigned(DefaultDepth(dpy, DefaultScreen(dpy))));
    // A missing entry point becomes EGL_NO_SURFACE here, so the check below reports it and no null
    // pointer is called.
    EGLSurface onPixmap = platformPixmap ? platformPixmap(egl, es3, &pixmap, nullptr) : EGL_NO_SURFACE;
    EGLint pixmapWidth = 0;
    Expect(onPixmap != EGL_NO_SURFACE && eglQuerySurface(egl, onPixmap, EGL_WIDTH, &pixmapWidth) && pixmapWidth == 16,
           "a pixmap surface by EGL 1.5's call, taking the native pixmap by its address");
    // The surface goes before the pixmap it draws to, so EGL holds no surface on a pixmap the
    // server has freed.
    Expect(eglDestroySurface(egl, onPixmap), "the pixmap surface destroyed");
    XFreePixmap(dpy, pixmap);
    Expect(eglMakeCurrent(egl, window, window, gles3) && VersionIs("OpenGL ES 3"), "GLES 3 current on it");
    // Frames scales blue by frame number: 0.1 over two frames gives 0.05 and then 0.1, so the two
    // frames presented differ.
    Frames(egl, window, 0.7f, 0.3f, 0.1f, 2);
    // The fence and the image returned here stay alive on purpose until the end, where
    // eglTerminate must take them along.
    EGLSync leftSync = FencesSignalledAfterGlFinish(egl);
    EGLImage leftImage = ImagesSeenThroughAnotherTexture(egl, gles3);
    SurfacelessContext(egl, gles3, window);
    NoErrorContext(egl, es3, window);

    // Without a config, on a window of any config; then GLES 1.
    const EGLContext configless = Context(egl, EGL_NO_CONFIG_KHR, {EGL_CONTEXT_MAJOR_VERSION_KHR, 2});
    // Starts at a value that is not the expected 0, so a query that succeeds without writing
    // anything is noticed.
    EGLint id = -1;
    Expect(configless != EGL_NO_CONTEXT && eglQueryContext(egl, configless, EGL_CONFIG_ID, &id) && id == 0,
           "a context without a config");
    Window second = MakeWindow(dpy, 260, 60, 150, 150);
    EGLSurface other = eglCreateWindowSurface(egl, ChooseWindowConfig(egl, dpy), EGLNativeWindowType(second), nullptr);
    Expect(eglMakeCurrent(egl, other, other, configless), "it is current on a window");
    Frames(egl, other, 0.1f, 0.6f, 0.8f, 2);
    // This context replaces the configless one on the same window surface, so that surface is
    // presented from two contexts in turn.
    const EGLContext gles1 = Context(egl, ChooseWindowConfig(egl, dpy, EGL_OPENGL_ES_BIT), {EGL_CONTEXT_MAJOR_VERSION_KHR, 1});
    Expect(gles1 != EGL_NO_CONTEXT && eglMakeCurrent(egl, other, other, gles1) && VersionIs("OpenGL ES-CM 1"),
           "a GLES 1 context current on it");
    Frames(egl, other, 0.9f, 0.5f, 0.2f, 1);

    // What eglTerminate took with it is gone once the display is up again.
    Expect(eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) && eglTerminate(egl), "terminated");
    // On a display that is not initialised, the calls below would fail with EGL_NOT_INITIALIZED.
    // Only once it is up again does EGL_BAD_PARAMETER show that the old handles themselves are
    // unknown.
    Expect(eglInitialize(egl, nullptr, nullptr), "initialised again");
    const Egl15 egl15;
    Expect(egl15.Found() && !egl15.destroySync(egl, leftSync) && eglGetError() == EGL_BAD_PARAMETER,
           "the fence left went with it");
    Expect(egl15.Found() && !egl15.destroyImage(egl, leftImage) && eglGetError() == EGL_BAD_PARAMETER,
           "the image left went with it");
    Expect(eglTerminate(egl), "terminated again");
}

}  // namespace

int main() {
    Display *dpy = eglchecks::OpenDisplay();
    // OpenDisplay has already counted the failure, so the verdict is an exit status of 1.
    if (!dpy) return eglchecks::Verdict();
    Run(dpy);
    // Closed after Run, whose full course ends by terminating the EGL display that uses this
    // connection. The windows are not destroyed one by one: the server removes them when the
    // connection closes.
    XCloseDisplay(dpy);
    return eglchecks::Verdict();
}
