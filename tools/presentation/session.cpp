/*
 * Sets up one presentation path on an X server, from the display connection to the surfaces and
 * the current context, and takes it down again. The constructor runs Open, which records each
 * thing as it is made; Close reads those records, so it can undo a session that got only halfway.
 * Visible works out from the geometry and cover found by Open which parts of the window show. X
 * errors arrive apart from the calls that caused them and gather in one list for the whole
 * process, which TakeXErrors empties.
 */
#include "session.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <X11/Xutil.h>

#include "kw_hal.h"
#include "managed_windows.h"
#include "orb_emu.h"

namespace demo {
namespace {

// Shared by all sessions and display connections, because Xlib has a single error handler per
// process.
std::vector<std::string> xErrors;

// Xlib's default handler would end the program; this one notes the error and lets it go on. An
// entry reads like "BadWindow (invalid Window parameter) (request 3.0)".
int RecordXError(Display *dpy, XErrorEvent *e) {
    char text[128] = "";
    XGetErrorText(dpy, e->error_code, text, sizeof text);
    xErrors.push_back(std::string(text) + " (request " + std::to_string(e->request_code) + "." +
                      std::to_string(e->minor_code) + ")");
    return 0;
}

void Check(kweSTATUS status, const char *operation) {
    if (kwmIS_ERROR(status)) throw std::runtime_error(std::string(operation) + " failed with status " + std::to_string(status));
}

// Rectangles that do not meet give a width or height of zero or less, so callers must ask Empty
// before using the result.
Rect Intersect(const Rect &a, const Rect &b) {
    int x1 = std::max(a.x, b.x), y1 = std::max(a.y, b.y);
    int x2 = std::min(a.x + a.width, b.x + b.width), y2 = std::min(a.y + a.height, b.y + b.height);
    return {x1, y1, x2 - x1, y2 - y1};
}

// `a` minus `b` as bands from top to bottom, each band's rectangles from
// left to right: the order of an X server's clip list.
std::vector<Rect> Subtract(const Rect &a, const Rect &b) {
    Rect c = Intersect(a, b);
    if (c.Empty()) return {a};
    // Above, left, right and below the overlap. For a 100x80 window at 0,0 and a cover of 62x50 at
    // 50,40 the overlap is 50x40 at 50,40; the top 100x40 and the left 50x40 remain, and the other
    // two are empty and dropped. A cover over the whole of a leaves nothing.
    std::vector<Rect> out = {
        {a.x, a.y, a.width, c.y - a.y},
        {a.x, c.y, c.x - a.x, c.height},
        {c.x + c.width, c.y, a.x + a.width - (c.x + c.width), c.height},
        {a.x, c.y + c.height, a.width, a.y + a.height - (c.y + c.height)},
    };
    std::erase_if(out, [](const Rect &r) { return r.Empty(); });
    return out;
}

}  // namespace

void InstallXErrorHandler() { XSetErrorHandler(RecordXError); }

// Finds the size a window really gets by making one that is never shown and asking for its
// geometry. Only width and height of the result are set.
Rect WindowSizeFor(unsigned width, unsigned height) {
    Display *dpy = nullptr;
    Check(kwoOS_GetDisplay(&dpy, nullptr), "kwoOS_GetDisplay");
    HALNativeWindowType w = 0;
    Rect size;
    kweSTATUS made = kwoOS_CreateWindow(dpy, -1, -1, kwtINT(width), kwtINT(height), &w);
    kweSTATUS asked = kwmIS_ERROR(made) ? made
                                        : kwoOS_GetWindowInfo(dpy, Window(w), nullptr, nullptr, &size.width,
                                                              &size.height, nullptr, nullptr);
    if (!kwmIS_ERROR(made)) kwoOS_DestroyWindow(dpy, Window(w));
    kwoOS_DestroyDisplay(dpy);
    // Checked only now, after the window and display are released, because Check throws. A failed
    // creation is reported as such, since asked then holds the same status.
    Check(made, "kwoOS_CreateWindow");
    Check(asked, "kwoOS_GetWindowInfo");
    return size;
}

// Hands the errors over and empties the list, so each is reported once. Errors of requests the
// server has not yet answered are not in it.
std::vector<std::string> TakeXErrors() { return std::exchange(xErrors, {}); }

Session::Session(emux::XServer &server, const PathInfo &path, unsigned width, unsigned height, bool managed)
    : managed_(managed), server_(server) {
    // The destructor does not run for an object whose constructor throws, so what Open had made
    // must be released here.
    try {
        Open(path, width, height);
    } catch (...) {
        Close();
        throw;
    }
}

Session::~Session() { Close(); }

void Session::Open(const PathInfo &path, unsigned width, unsigned height) {
    // Whether the X server gives windows a node is its own choice; it is
    // made before the window exists.
    server_.SetComposited(path.composited);

    Check(kwoOS_GetDisplay(&dpy, nullptr), "kwoOS_GetDisplay");
    Check(kwoOS_InitLocalDisplayInfo(dpy, &local), "kwoOS_InitLocalDisplayInfo");

    HALNativeWindowType w = 0;
    // The full-screen path asks for no size of its own; width and height are not used for it, and
    // the real size is read back below.
    if (path.fullScreen)
        Check(kwoOS_CreateWindow(dpy, 0, 0, 0, 0, &w), "kwoOS_CreateWindow");
    else
        Check(kwoOS_CreateWindow(dpy, -1, -1, kwtINT(width), kwtINT(height), &w), "kwoOS_CreateWindow");
    window = Window(w);
    kwoOS_SetWindowTitle(dpy, window, path.title);
    if (managed_ && path.fullScreen) emux::StartFullScreen(dpy, window);
    Check(kwoOS_ShowWindow(dpy, window), "kwoOS_ShowWindow");
    XSync(dpy, False);
    const int screen = DefaultScreen(dpy);
    const emux::ScreenArea whole{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
    // The window manager is another client and acts in its own time, so its work is waited for.
    // Reading the geometry earlier could give the position or size from before it.
    if (managed_ && !emux::Eventually([&] {
            return emux::Framed(dpy, window) && (!path.fullScreen || emux::InsideOf(dpy, window) == whole);
        }))
        throw std::runtime_error(path.fullScreen ? "the window manager did not make the window full screen"
                                                 : "the window manager did not frame the window");
    Check(kwoOS_GetWindowInfo(dpy, window, &geometry.x, &geometry.y, &geometry.width, &geometry.height, nullptr,
                              nullptr),
          "kwoOS_GetWindowInfo");
    // Where the screen shows it: inside a frame, the position the backend
    // gives is the frame's.
    const emux::ScreenArea shown = emux::InsideOf(dpy, window);
    geometry.x = shown.x, geometry.y = shown.y;

    // Needs the final geometry, from which the cover's place is computed.
    if (path.covered) Cover();

    Check(kwoOS_CreateContext(local, &eglContext_), "kwoOS_CreateContext");
    // Set only once the call has succeeded, so that Close does not destroy a context that was
    // never made; the drawable's flag works the same way.
    contextMade_ = true;
    Check(kwoOS_CreateDrawable(local, window), "kwoOS_CreateDrawable");
    drawableMade_ = true;

    // The EGL surface's buffers: the frame the GPU renders, and a linear
    // surface the CPU can read the resolved frame from.
    const auto w32 = kwtUINT(geometry.width), h32 = kwtUINT(geometry.height);
    // Sized by the geometry the window got, which may differ from what was asked for.
    renderTarget = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_A8R8G8B8, w32, h32);
    resolveTarget = orbemu::CreateSurface(kwvSURF_BITMAP, kwvSURF_A8R8G8B8, w32, h32);
    auto described = resolveTarget ? orbemu::Describe(resolveTarget) : std::nullopt;
    // If just one surface was made, the throw leads to Close, which destroys it.
    if (!renderTarget || !described) throw std::runtime_error("the HAL could not allocate the window's surfaces");
    // Points into resolveTarget, so Close clears it together with that surface.
    resolveBits = described->cpu;

    Check(kwoOS_MakeCurrent(local, window, window, &eglContext_, resolveTarget), "kwoOS_MakeCurrent");
}

// A plain window over the lower right part of ours, placed there by its
// user (a window manager frames it and stacks it above).  The window's clip
// list is then what shows of it: several rectangles.
void Session::Cover() {
    // For a 640x480 window at 10,20 this is 400x300 at 330,260, which ends 80 pixels past the
    // right edge and 60 past the lower one.
    const Rect c = CoverOf(geometry);
    const int screen = DefaultScreen(dpy);
    coverWindow_ = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), c.x, c.y, unsigned(c.width), unsigned(c.height),
                                       0, BlackPixel(dpy, screen), 0x4a5a6a);
    XStoreName(dpy, coverWindow_, "another window");
    XSizeHints hints{};
    // Marks place and size as the user's choice, which window managers commonly respect where they
    // might move a program's own choice.
    hints.flags = USPosition | USSize;
    XSetWMNormalHints(dpy, coverWindow_, &hints);
    XMapRaised(dpy, coverWindow_);
    XSync(dpy, False);
    // Right as it stands without a window manager. With one, the frame hides more than the window
    // itself, so the frame's outline replaces it below.
    cover = c;
    if (!managed_) return;
    if (!emux::Eventually([&] { return emux::Framed(dpy, coverWindow_); }))
        throw std::runtime_error("the window manager did not frame the covering window");
    const emux::ScreenArea framed = emux::OutsideOf(dpy, emux::TopLevelOf(dpy, coverWindow_));
    cover = Rect{framed.x, framed.y, framed.width, framed.height};
}

// Releases everything in the reverse of the order it depends on, and goes on after a failure so
// that one bad step does not keep the rest alive. Each handle or flag is cleared once dealt with,
// so a second call, such as the destructor's after an explicit one, does nothing and returns an
// empty list.
std::vector<std::string> Session::Close() {
    std::vector<std::string> failed;
    auto step = [&](kweSTATUS status, const char *operation) {
        if (kwmIS_ERROR(status)) failed.push_back(std::string(operation) + " returned " + std::to_string(status));
    };
    if (drawableMade_) step(kwoOS_DestroyDrawable(local, window), "kwoOS_DestroyDrawable");
    drawableMade_ = false;
    for (kwoSURF *s : {&renderTarget, &resolveTarget})
        if (*s) {
            step(kwoSURF_Destroy(*s), "kwoSURF_Destroy");
            *s = nullptr;
        }
    resolveBits = nullptr;
    if (contextMade_) step(kwoOS_DestroyContext(local, &eglContext_), "kwoOS_DestroyContext");
    contextMade_ = false;
    if (local) step(kwoOS_DeinitLocalDisplayInfo(dpy, &local), "kwoOS_DeinitLocalDisplayInfo");
    local = nullptr;
    if (coverWindow_) XDestroyWindow(dpy, coverWindow_);
    coverWindow_ = 0;
    cover.reset();
    if (window) step(kwoOS_DestroyWindow(dpy, window), "kwoOS_DestroyWindow");
    window = 0;
    if (dpy) {
        // Brings in the errors of the requests above while the connection is still open, so that
        // TakeXErrors can report them after Close.
        XSync(dpy, False);
        step(kwoOS_DestroyDisplay(dpy), "kwoOS_DestroyDisplay");
    }
    dpy = nullptr;
    return failed;
}

// In screen coordinates, the parts of the window on the screen and not under the cover. Empty
// after Close, and for a window wholly off the screen or wholly covered.
std::vector<Rect> Session::Visible() const {
    if (!dpy) return {};
    const int screen = DefaultScreen(dpy);
    Rect onScreen = Intersect(geometry, {0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)});
    if (onScreen.Empty()) return {};
    return cover ? Subtract(onScreen, *cover) : std::vector<Rect>{onScreen};
}

}  // namespace demo
