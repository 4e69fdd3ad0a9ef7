// The library's records behind the handles it gives out: displays, their
// configs, window, pixmap and pbuffer surfaces, contexts, syncs and images.  A display lives for
// the whole process (as EGL displays do); its surfaces and contexts from
// their creation until they are destroyed and no thread has them current.
//
// Each display's lock serialises what is done on it: its lists, and every
// call on the backend's display record, as the backend expects of the EGL
// library.  Lock order: the registry's lock (records.cpp), then a display's.
#pragma once

#include <X11/Xlib.h>

#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "kw_os.h"
#include "mesa.h"

namespace emuegl {

struct Display;

struct Config {
    EGLConfig mesa;
    EGLint id;  // Mesa's own
};

struct Surface {
    Display *display;
    const Config *config;
    bool window = false;
    bool pixmap = false;       // a pixmap surface (pixmaps.h)
    Window xid = 0;            // the native window or pixmap
    bool registered = false;   // with the backend, as a drawable
    EGLSurface mesa = EGL_NO_SURFACE;
    unsigned width = 0, height = 0;
    EGLint colorspace = EGL_GL_COLORSPACE_LINEAR;  // of a window's pbuffers
    kwoSURF renderTarget = nullptr;   // the HAL's, holding the frame for the backend
    kwoSURF resolveTarget = nullptr;  // linear, the frame as the CPU copies it
    kwtPOINTER resolveBits = nullptr;  // a pixmap's: the CPU address of its mapping
    bool mapped = false;               // the pixmap, until the surface is released
    kweSURF_FORMAT pixmapFormat = kwvSURF_UNKNOWN;
    kwtINT pixmapStride = 0;
    unsigned frames = 0;
    bool checkOwed = false;  // the checker's: its last check judged nothing
    bool current = false;    // on some thread
    bool destroyed = false;  // by the program, or by eglTerminate; freed once not current
};

// What the readback needs to know of a context's GL, found at its first frame.
struct GlKind {
    bool known = false;
    bool desktop = false;        // OpenGL, not OpenGL ES
    bool compatibility = false;  // desktop, with the pixel-transfer state of the fixed pipeline
    bool packInvert = false;     // GL_MESA_pack_invert
    int major = 0;
};

struct Context {
    Display *display;
    const Config *config;  // null: made without one (EGL_KHR_no_config_context)
    EGLContext mesa = EGL_NO_CONTEXT;
    bool registered = false;  // with the backend; its key is this record's address
    GlKind gl;
    bool current = false;
    bool destroyed = false;
};

struct Display {
    std::mutex lock;
    ::Display *native = nullptr;   // the program's, or opened here for EGL_DEFAULT_DISPLAY
    bool defaultDisplay = false;   // EGL_DEFAULT_DISPLAY: the connection is this library's
    bool closed = false;           // the program closed its connection: no backend call any more
    bool closeHooked = false;      // told of the connection's closing
    bool initialised = false;
    bool loadedLibrary = false;    // the EGL library loaded through the backend for it
    kwtPOINTER local = nullptr;    // the backend's display record
    int depth = 0;                 // of the default screen
    kweSURF_FORMAT format = kwvSURF_UNKNOWN;  // of the frames the backend is given
    EGLint visualId = 0;
    unsigned long sizesSyncedAt = 0;  // the program's next request when a size was last asked (window_size.cpp)
    std::vector<std::unique_ptr<Config>> configs;  // made at the first initialisation, kept
    std::list<std::unique_ptr<Surface>> surfaces;
    std::list<std::unique_ptr<Context>> contexts;
    // Mesa's own handles, given out as they are (rendering.h).
    std::vector<EGLSync> syncs;
    std::vector<EGLImage> images;

    bool Live() const { return initialised && !closed; }  // the backend may be called
};

// ---- the registry of displays (records.cpp) ----
// The display record for a native display (null: EGL_DEFAULT_DISPLAY),
// made at the first request; a closed connection's record is never reused.
Display *DisplayFor(::Display *native);
// The record behind a handle this library gave out, or null.
Display *FindDisplay(EGLDisplay handle);
// The record of a program's connection that is still open, or null.
Display *OpenDisplayFor(::Display *native);

// Under the display's lock:
Surface *FindSurface(Display &d, EGLSurface handle);  // live (not destroyed) only
Context *FindContext(Display &d, EGLContext handle);
const Config *FindConfig(const Display &d, EGLConfig handle);
// Frees what the program destroyed once no thread has it current.
void FreeIfDone(Display &d);

// The calling thread's bindings, and its API (eglBindAPI's, which
// eglCreateContext makes contexts of).
struct Current {
    EGLenum api = EGL_OPENGL_ES_API;
    Display *display = nullptr;
    Context *context = nullptr;
    Surface *draw = nullptr, *read = nullptr;
    EGLint error = EGL_SUCCESS;
};
Current &ThisThread();

}  // namespace emuegl
