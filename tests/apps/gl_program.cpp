// A desktop OpenGL program of the suite's own, linked with the GL of the
// system's dispatcher as desktop programs are: eglBindAPI(EGL_OPENGL_API)
// per thread, configs that claim desktop GL exactly where a desktop context
// can be made of them, context requests of EGL_KHR_create_context and EGL
// 1.5 (profiles, versions, flags) made or refused with EGL's errors, and
// frames of known colours drawn by a compatibility context (glBegin, with
// pack, pixel-transfer and read state of its own that the frame's readback
// must neither see nor change) and by a core one (a shader), each colour
// found on the screen.  The library's checker judges every frame (the test
// asks for every frame).  It prints what went wrong and exits 1, or exits 0.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "egl_checks.h"
#include "guarded_list.h"

namespace {

using eglchecks::ChooseWindowConfig, eglchecks::Expect, eglchecks::MakeWindow;

// Finds `name` as a whole word in a list separated by spaces. In "OpenGL_ES OpenGL" the first hit
// for "OpenGL" is followed by '_' and rejected, and the search moves on to the second. A null list
// contains nothing.
bool Listed(const char *list, const char *name) {
    const std::size_t length = std::strlen(name);
    for (const char *at = list ? std::strstr(list, name) : nullptr; at; at = std::strstr(at + 1, name))
        if ((at == list || at[-1] == ' ') && (at[length] == ' ' || at[length] == '\0')) return true;
    return false;
}

// Must run before anything else binds an API, since it checks the thread's initial one. It leaves
// desktop OpenGL bound, which the functions after it rely on when they create contexts.
void TheThreadsApi() {
    Expect(eglQueryAPI() == EGL_OPENGL_ES_API, "a thread's API is GLES at first");
    Expect(eglBindAPI(EGL_OPENGL_API) && eglQueryAPI() == EGL_OPENGL_API, "desktop OpenGL bound");
    Expect(!eglBindAPI(EGL_OPENVG_API) && eglGetError() == EGL_BAD_PARAMETER && eglQueryAPI() == EGL_OPENGL_API,
           "an API not served is refused and the bound one stays");
    EGLenum other = EGL_NONE;
    // The join comes before `other` is read, so the two threads do not race on it.
    std::thread([&] { other = eglQueryAPI(); }).join();
    Expect(other == EGL_OPENGL_ES_API, "another thread's API is its own");
    Expect(eglReleaseThread() && eglQueryAPI() == EGL_OPENGL_ES_API, "a released thread has GLES bound again");
    // The release just above put GLES back, so desktop OpenGL is bound again for the rest of the
    // program.
    eglBindAPI(EGL_OPENGL_API);
}

// A failed query is counted as a failure and gives 0, which reads as no bits set.
EGLint Attribute(EGLDisplay egl, EGLConfig config, EGLint attribute) {
    EGLint value = 0;
    Expect(eglGetConfigAttrib(egl, config, attribute, &value), "a config attribute");
    return value;
}

// eglChooseConfig gives exactly the configs that claim desktop GL, and a
// desktop context is made of a config exactly where it claims it.
void ConfigsClaimDesktopGlWhereItIsMade(EGLDisplay egl) {
    EGLint count = 0;
    Expect(eglGetConfigs(egl, nullptr, 0, &count) && count > 0, "configs");
    // The count stays 0 if the first query failed, and a negative one is taken as 0 so that it
    // cannot turn into a huge size.
    std::vector<EGLConfig> all(std::size_t(count > 0 ? count : 0));
    eglGetConfigs(egl, all.data(), count, &count);
    // EGL_SURFACE_TYPE defaults to EGL_WINDOW_BIT. Without EGL_DONT_CARE, configs that cannot
    // render to windows would be missing from this count but present in the eglGetConfigs list it
    // is compared with.
    const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_DONT_CARE, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLint chosen = -1;
    // With no array to fill, eglChooseConfig just reports how many configs match.
    Expect(eglChooseConfig(egl, wanted, nullptr, 0, &chosen), "configs of desktop GL chosen");
    EGLint claiming = 0;
    for (EGLConfig config : all) {
        const bool claims = Attribute(egl, config, EGL_RENDERABLE_TYPE) & EGL_OPENGL_BIT;
        claiming += claims;
        EGLContext context = eglCreateContext(egl, config, EGL_NO_CONTEXT, nullptr);
        // Read before eglDestroyContext, which would replace the error of the creation.
        const EGLint error = eglGetError();
        if (context != EGL_NO_CONTEXT) eglDestroyContext(egl, context);
        // The condition holds on a mismatch. A claiming config fails if no context was made; any
        // other fails if one was made, or if it was refused with something else than
        // EGL_BAD_CONFIG.
        if (claims ? context == EGL_NO_CONTEXT : context != EGL_NO_CONTEXT || error != EGL_BAD_CONFIG) {
            std::printf("FAILED: config %d %s desktop GL, and its context is %s (EGL error 0x%x)\n",
                        Attribute(egl, config, EGL_CONFIG_ID), claims ? "claims" : "does not claim",
                        context != EGL_NO_CONTEXT ? "made" : "refused", unsigned(error));
            ++eglchecks::failures;
        }
    }
    // Requiring at least one claim keeps 0 == 0 from passing.
    Expect(claiming > 0 && chosen == claiming, "eglChooseConfig gives the configs that claim desktop GL");
    Expect(Listed(eglQueryString(egl, EGL_CLIENT_APIS), "OpenGL"), "EGL_CLIENT_APIS names OpenGL");
}

// A context request of the thread's API, made with the profile and flags
// its GL then reports, or refused with EGL's error.
struct Request {
    // One row of kRequests: what to ask for and what must come back. Refused requests leave
    // `profile` and `flags` at 0, which is also what ContextRequests holds when it had no context
    // to query.
    const char *what;
    EGLenum api;
    // Name and value pairs, written without a closing EGL_NONE. ContextRequests builds a
    // GuardedList from them for the call.
    std::vector<EGLint> attributes;
    EGLint error;            // EGL_SUCCESS: made
    GLint profile = 0;       // GL_CONTEXT_PROFILE_MASK, once current
    GLint flags = 0;         // GL_CONTEXT_FLAGS' debug, forward-compatible and robust bits
};

constexpr GLint kCore = GL_CONTEXT_CORE_PROFILE_BIT, kCompatibility = GL_CONTEXT_COMPATIBILITY_PROFILE_BIT;
// GL may report further context flags. Masking with these three keeps such bits out of the
// comparison.
constexpr GLint kFlagBits = GL_CONTEXT_FLAG_DEBUG_BIT | GL_CONTEXT_FLAG_FORWARD_COMPATIBLE_BIT |
                            GL_CONTEXT_FLAG_ROBUST_ACCESS_BIT;

// Requests that succeed come first, then the refused ones. EGL_BAD_MATCH stands for well-formed
// attributes whose version, profile or flags cannot be served together, EGL_BAD_ATTRIBUTE for a
// name or value that is not valid at all. A profile mask of 0 is an explicit empty choice, unlike
// leaving the attribute out.
const Request kRequests[] = {
    {"no attributes", EGL_OPENGL_API, {}, EGL_SUCCESS, kCompatibility},
    {"GL 2.1", EGL_OPENGL_API, {EGL_CONTEXT_MAJOR_VERSION, 2, EGL_CONTEXT_MINOR_VERSION, 1}, EGL_SUCCESS,
     kCompatibility},
    {"GL 3.3 core, debug and forward-compatible", EGL_OPENGL_API,
     {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
      EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_CONTEXT_OPENGL_DEBUG, EGL_TRUE, EGL_CONTEXT_OPENGL_FORWARD_COMPATIBLE,
      EGL_TRUE},
     EGL_SUCCESS, kCore, GL_CONTEXT_FLAG_DEBUG_BIT | GL_CONTEXT_FLAG_FORWARD_COMPATIBLE_BIT},
    {"GL 3.2 compatibility, debug by the flags", EGL_OPENGL_API,
     {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_CONTEXT_OPENGL_PROFILE_MASK,
      EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_CONTEXT_FLAGS_KHR, EGL_CONTEXT_OPENGL_DEBUG_BIT_KHR},
     EGL_SUCCESS, kCompatibility, GL_CONTEXT_FLAG_DEBUG_BIT},
    {"robust access", EGL_OPENGL_API,
     {EGL_CONTEXT_OPENGL_ROBUST_ACCESS, EGL_TRUE, EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY,
      EGL_LOSE_CONTEXT_ON_RESET},
     EGL_SUCCESS, kCompatibility, GL_CONTEXT_FLAG_ROBUST_ACCESS_BIT},
    {"GL 3.3 with no profile", EGL_OPENGL_API,
     {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK, 0}, EGL_BAD_MATCH},
    {"GL 3.3 with both profiles", EGL_OPENGL_API,
     {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
      EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT | EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT},
     EGL_BAD_MATCH},
    {"GL 1.7, no such version", EGL_OPENGL_API, {EGL_CONTEXT_MAJOR_VERSION, 1, EGL_CONTEXT_MINOR_VERSION, 7},
     EGL_BAD_MATCH},
    {"GL 9.0, beyond any", EGL_OPENGL_API, {EGL_CONTEXT_MAJOR_VERSION, 9}, EGL_BAD_MATCH},
    {"GL 2.1 forward-compatible", EGL_OPENGL_API,
     {EGL_CONTEXT_MAJOR_VERSION, 2, EGL_CONTEXT_MINOR_VERSION, 1, EGL_CONTEXT_OPENGL_FORWARD_COMPATIBLE, EGL_TRUE},
     EGL_BAD_MATCH},
    {"a flag not defined", EGL_OPENGL_API, {EGL_CONTEXT_FLAGS_KHR, 0x100}, EGL_BAD_ATTRIBUTE},
    {"debug neither true nor false", EGL_OPENGL_API, {EGL_CONTEXT_OPENGL_DEBUG, 2}, EGL_BAD_ATTRIBUTE},
    {"forward-compatible neither true nor false", EGL_OPENGL_API, {EGL_CONTEXT_OPENGL_FORWARD_COMPATIBLE, 7},
     EGL_BAD_ATTRIBUTE},
    {"an attribute not defined, the list's last", EGL_OPENGL_API, {EGLint(0xffff0000)}, EGL_BAD_ATTRIBUTE},
    {"a reset strategy not defined", EGL_OPENGL_API, {EGL_CONTEXT_OPENGL_RESET_NOTIFICATION_STRATEGY, 0x1234},
     EGL_BAD_ATTRIBUTE},
    {"a GLES context with a profile", EGL_OPENGL_ES_API,
     {EGL_CONTEXT_MAJOR_VERSION, 2, EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT},
     EGL_BAD_ATTRIBUTE},
};

// Runs each request through creation, a look at what GL reports, and destruction. The small
// pbuffer is there because a context has to be current before its GL can be queried.
void ContextRequests(EGLDisplay egl, EGLConfig config) {
    const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    EGLSurface pbuffer = eglCreatePbufferSurface(egl, config, size);
    Expect(pbuffer != EGL_NO_SURFACE, "a pbuffer");
    for (const Request &r : kRequests) {
        const eglchecks::GuardedList attributes(r.attributes);
        // eglCreateContext follows the API bound to the thread, and one request is for GLES.
        // Desktop OpenGL is bound again after the loop.
        eglBindAPI(r.api);
        EGLContext context = eglCreateContext(egl, config, EGL_NO_CONTEXT, attributes.data());
        const EGLint error = eglGetError();
        GLint profile = 0, flags = 0;
        // If the context cannot be made current, both values stay 0. A successful request expects
        // a nonzero profile, so that is reported as well.
        if (context != EGL_NO_CONTEXT && eglMakeCurrent(egl, pbuffer, pbuffer, context)) {
            glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
            glGetIntegerv(GL_CONTEXT_FLAGS, &flags);
            // A context still current would outlive eglDestroyContext, so it is released first.
            eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        if (context != EGL_NO_CONTEXT) eglDestroyContext(egl, context);
        if (error != r.error || profile != r.profile || (flags & kFlagBits) != r.flags) {
            std::printf("FAILED: %s: EGL error 0x%x, profile 0x%x, flags 0x%x where 0x%x, 0x%x, 0x%x were due\n",
                        r.what, unsigned(error), unsigned(profile), unsigned(flags & kFlagBits), unsigned(r.error),
                        unsigned(r.profile), unsigned(r.flags));
            ++eglchecks::failures;
        }
    }
    eglBindAPI(EGL_OPENGL_API);
    eglDestroySurface(egl, pbuffer);
}

// Whether the screen at the window's (x, y) shows `rgb`, within 3 s (a
// frame shows in the X server's own time).
bool Shows(Display *dpy, Window w, int x, int y, unsigned long rgb) {
    // The pixel is read from the root window, which holds what the screen shows, so the window's
    // coordinates are translated to the root's first.
    int rootX = 0, rootY = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), x, y, &rootX, &rootY, &child);
    unsigned long seen = 0;
    // The sleep is the loop's step, so it also runs after `continue` when no image was obtained.
    // At 20 ms a turn this makes at most about 150 reads before giving up.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        XImage *image = XGetImage(dpy, DefaultRootWindow(dpy), rootX, rootY, 1, 1, AllPlanes, ZPixmap);
        if (!image) continue;
        seen = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
        if (seen == rgb) return true;
    }
    // `seen` is the colour of the last successful read, or 0 if there was none.
    std::printf("FAILED: the screen shows 0x%06lx at %d,%d of the window, not 0x%06lx\n", seen, x, y, rgb);
    ++eglchecks::failures;
    return false;
}

constexpr unsigned kWidth = 200, kHeight = 150;
// The three colours differ from each other in every channel, so a quad is not mistaken for the
// background.
constexpr unsigned long kBackground = 0x2040c0, kCompatibilityQuad = 0xe0a020, kCoreQuad = 0x20c040;

void Clear(unsigned long rgb) {
    // The shift binds tighter than the mask. 0x2040c0 gives 32/255, 64/255 and 192/255, which an
    // 8-bit colour buffer stores as the same bytes again.
    glClearColor(float(rgb >> 16 & 0xff) / 255, float(rgb >> 8 & 0xff) / 255, float(rgb & 0xff) / 255, 1);
    glClear(GL_COLOR_BUFFER_BIT);
}

// What the program set of the state a readback touches; it must be the
// program's after every swap, and no part of the frame read through it.
struct ProgramState {
    // Names made by Set and compared by Kept. They belong to the context that was current in Set,
    // so both must run with the same one.
    GLuint framebuffer = 0, renderbuffer = 0, packBuffer = 0;

    void Set() {
        glGenRenderbuffers(1, &renderbuffer);
        glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
        // At 4 by 4 pixels it cannot stand in for the window's 200 by 150, so a readback that
        // forgot to rebind the read framebuffer would not get the frame.
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 4, 4);
        glGenFramebuffers(1, &framebuffer);
        // Only the read binding changes. Drawing still goes to the window.
        glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
        glFramebufferRenderbuffer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        glGenBuffers(1, &packBuffer);
        // The buffer has no storage. While it is bound, glReadPixels takes its pointer as an
        // offset into the buffer, so a readback has to unbind it to receive pixels in memory.
        glBindBuffer(GL_PIXEL_PACK_BUFFER, packBuffer);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        // With these values, pixels of 4 bytes would land (2 * 7 + 3) * 4 = 68 bytes past the
        // start and in rows of 7 pixels, so a readback that used them would be visibly wrong.
        glPixelStorei(GL_PACK_ROW_LENGTH, 7);
        glPixelStorei(GL_PACK_SKIP_ROWS, 2);
        glPixelStorei(GL_PACK_SKIP_PIXELS, 3);
        glPixelStorei(GL_PACK_INVERT_MESA, GL_TRUE);
        // Pixel transfer applies to glReadPixels and not to the drawing. Read through this state,
        // the quad's 0xe0a020 would come out as about 0x70a060: red halved, blue raised by a
        // quarter.
        glPixelTransferf(GL_RED_SCALE, 0.5f);
        glPixelTransferf(GL_BLUE_BIAS, 0.25f);
    }
    // Asks GL for each value that Set changed. The locals start at 0, so a query that writes
    // nothing fails the comparison against the nonzero settings.
    bool Kept() const {
        GLint read = 0, readBuffer = 0, pack = 0, alignment = 0;
        GLint rowLength = 0, skipRows = 0, skipPixels = 0, invert = 0;
        GLfloat redScale = 0, blueBias = 0;
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
        glGetIntegerv(GL_READ_BUFFER, &readBuffer);
        glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack);
        glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
        glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength);
        glGetIntegerv(GL_PACK_SKIP_ROWS, &skipRows);
        glGetIntegerv(GL_PACK_SKIP_PIXELS, &skipPixels);
        glGetIntegerv(GL_PACK_INVERT_MESA, &invert);
        glGetFloatv(GL_RED_SCALE, &redScale);
        glGetFloatv(GL_BLUE_BIAS, &blueBias);
        // glGetError comes last and also covers errors left by the drawing, the swap or the
        // queries above.
        return GLuint(read) == framebuffer && readBuffer == GL_COLOR_ATTACHMENT0 && GLuint(pack) == packBuffer &&
               alignment == 1 && rowLength == 7 && skipRows == 2 && skipPixels == 3 && invert == GL_TRUE &&
               redScale == 0.5f && blueBias == 0.25f && glGetError() == GL_NO_ERROR;
    }
};

// Frames of a compatibility context: a quad by glBegin over the top left
// quarter of the background (a frame read upside down would show it
// below), drawn through a GL call found by eglGetProcAddress.
void CompatibilityFrames(Display *dpy, EGLDisplay egl, EGLConfig config) {
    // Without attributes a desktop context has the compatibility profile, as the first entry of
    // kRequests checks. glBegin and pixel transfer need that profile.
    EGLContext context = eglCreateContext(egl, config, EGL_NO_CONTEXT, nullptr);
    const Window w = MakeWindow(dpy, 20, 20, kWidth, kHeight);
    EGLSurface surface = eglCreateWindowSurface(egl, config, EGLNativeWindowType(w), nullptr);
    Expect(context != EGL_NO_CONTEXT && surface != EGL_NO_SURFACE && eglMakeCurrent(egl, surface, surface, context),
           "a compatibility context current on a window");
    auto begin = reinterpret_cast<void (*)(GLenum)>(eglGetProcAddress("glBegin"));
    Expect(begin != nullptr, "eglGetProcAddress gives desktop GL's calls");
    if (!begin) return;
    ProgramState state;
    // Set once before the loop and not renewed, so each later frame starts from what the previous
    // swap left behind.
    state.Set();
    for (int frame = 0; frame < 3; ++frame) {
        Clear(kBackground);
        glColor3ub(kCompatibilityQuad >> 16, kCompatibilityQuad >> 8 & 0xff, kCompatibilityQuad & 0xff);
        begin(GL_QUADS);
        // No matrix is set, so these are clip coordinates. x from -1 to 0 and y from 0 to 1 is the
        // left half of the upper half, window columns 0 to 99 and rows 0 to 74.
        glVertex2f(-1, 0);
        glVertex2f(0, 0);
        glVertex2f(0, 1);
        glVertex2f(-1, 1);
        glEnd();
        Expect(eglSwapBuffers(egl, surface), "a swap");
        Expect(state.Kept(), "the program's read, pack and pixel-transfer state is its own after the swap");
    }
    // The points are (50, 37) in the quad and (50, 112) straight below it. An upside-down frame
    // would swap their colours and fail both.
    Shows(dpy, w, kWidth / 4, kHeight / 4, kCompatibilityQuad);
    Shows(dpy, w, kWidth / 4, kHeight * 3 / 4, kBackground);
    Expect(eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), "released");
    eglDestroySurface(egl, surface);
    eglDestroyContext(egl, context);
}

// Needs a current context. A shader that does not compile is counted as a failure but still
// returned, so the caller goes on and later checks may fail too.
GLuint Shader(GLenum type, const char *source) {
    const GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint compiled = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    Expect(compiled, "a shader compiles");
    return shader;
}

// Frames of a core context: a quad of two triangles by a shader.
void CoreFrames(Display *dpy, EGLDisplay egl, EGLConfig config) {
    const EGLint core[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
                           EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    EGLContext context = eglCreateContext(egl, config, EGL_NO_CONTEXT, core);
    const Window w = MakeWindow(dpy, 300, 60, kWidth, kHeight);
    EGLSurface surface = eglCreateWindowSurface(egl, config, EGLNativeWindowType(w), nullptr);
    Expect(context != EGL_NO_CONTEXT && surface != EGL_NO_SURFACE && eglMakeCurrent(egl, surface, surface, context),
           "a core context current on a window");
    const GLuint program = glCreateProgram();
    // The corners are a constant array indexed by gl_VertexID, so the program needs no vertex
    // buffers or attributes. As a strip, the four corners make two triangles that span the middle
    // half of the window each way.
    glAttachShader(program, Shader(GL_VERTEX_SHADER,
                                   "#version 330 core\n"
                                   "const vec2 corner[4] =\n"
                                   "    vec2[](vec2(-.5,-.5), vec2(.5,-.5), vec2(-.5,.5), vec2(.5,.5));\n"
                                   "void main() { gl_Position = vec4(corner[gl_VertexID], 0, 1); }\n"));
    glAttachShader(program, Shader(GL_FRAGMENT_SHADER,
                                   "#version 330 core\n"
                                   "uniform vec3 colour; out vec4 fragment;\n"
                                   "void main() { fragment = vec4(colour, 1); }\n"));
    glLinkProgram(program);
    glUseProgram(program);
    // glUniform3f writes to the program in use, so it has to come after glUseProgram.
    glUniform3f(glGetUniformLocation(program, "colour"), float(kCoreQuad >> 16) / 255,
                float(kCoreQuad >> 8 & 0xff) / 255, float(kCoreQuad & 0xff) / 255);
    GLuint vertexArray = 0;
    glGenVertexArrays(1, &vertexArray);
    // A core context refuses to draw without a vertex array object bound, even though this one
    // holds no attributes.
    glBindVertexArray(vertexArray);
    for (int frame = 0; frame < 3; ++frame) {
        Clear(kBackground);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        Expect(eglSwapBuffers(egl, surface), "a swap");
    }
    // GL keeps an error until it is asked for, so this one check also covers the shader and vertex
    // array set-up before the loop.
    Expect(glGetError() == GL_NO_ERROR, "no GL error in the core frames");
    // The centre (100, 75) lies inside the quad, and (4, 4) well outside it in the top left
    // corner.
    Shows(dpy, w, kWidth / 2, kHeight / 2, kCoreQuad);
    Shows(dpy, w, 4, 4, kBackground);
    Expect(eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), "released");
    eglDestroySurface(egl, surface);
    eglDestroyContext(egl, context);
}

}  // namespace

int main() {
    Display *dpy = eglchecks::OpenDisplay();
    if (!dpy) return eglchecks::Verdict();
    EGLDisplay egl = eglGetDisplay(dpy);
    Expect(eglInitialize(egl, nullptr, nullptr), "EGL initialises");
    // Comes first because it expects the thread's untouched API, and the calls below need the
    // desktop OpenGL it leaves bound.
    TheThreadsApi();
    ConfigsClaimDesktopGlWhereItIsMade(egl);
    // One config serves the pbuffer and both windows below, so it has to claim desktop GL.
    const EGLConfig config = ChooseWindowConfig(egl, dpy, EGL_OPENGL_BIT);
    ContextRequests(egl, config);
    CompatibilityFrames(dpy, egl, config);
    CoreFrames(dpy, egl, config);
    // The EGL display was made from this X connection, so it is terminated while the connection is
    // still open.
    Expect(eglTerminate(egl), "terminated");
    XCloseDisplay(dpy);
    return eglchecks::Verdict();
}
