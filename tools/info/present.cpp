/*
 * Shows numbered test frames in a window through the library's two ways of swapping, then checks
 * the log and the screen. Present opens a Scene, renders and swaps the frames, counts the routes
 * the log names for the window and compares the last frame's pixels with Pattern, which also drew
 * them. The CPU writes the frames into an X pixmap wrapped as a HAL surface, and a second such
 * pixmap is the resolve target. Two file-level variables serve callbacks that take no context: the
 * backend in use and the count of X errors.
 */
#include "present.h"

#include <X11/Xutil.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "report.h"

namespace orbinfo {
namespace {

// The resolve function the generic swap calls has no context of its own.
const Backend *resolving = nullptr;

// Called back by the generic swap, so Present must have set `resolving` before the first frame. A
// failed resolve still commits, and its status is what the caller gets.
kweSTATUS ResolveAndSubmit(kwoSURF source, kwoSURF destination, const kwsPOINT *from, const kwsPOINT *to,
                           const kwsPOINT *size) {
    const kweSTATUS status = resolving->kwoSURF_ResolveRect(source, destination, from, to, size);
    resolving->kwoHAL_Commit(nullptr, kwvFALSE);  // before the X server copies the pixmap
    return status;
}

int xErrors = 0;
// Xlib ignores the return value. Compare reads the count before and after its request to tell
// whether the server refused it.
int CountXError(Display *, XErrorEvent *) {
    ++xErrors;
    return 0;
}

}  // namespace

void CountXErrors() { XSetErrorHandler(CountXError); }

namespace {

// The frame's colour at (x, y): a different pattern every frame, so that an
// older frame on the screen does not pass for the last.
std::uint32_t Pattern(int x, int y, int frame) {
    // Pixel (1,2) of frame 3: red 5+48 = 0x35, green 14+24 = 0x26, blue 3, so 0xff352603. From one
    // frame to the next red moves by 16 and green by 8, modulo 256.
    const std::uint32_t r = (x * 5 + frame * 16) & 0xff, g = (y * 7 + frame * 8) & 0xff, b = (x + y) & 0xff;
    return 0xff000000u | r << 16 | g << 8 | b;
}

bool Fail(std::string *error, std::string text) {
    *error = std::move(text);
    return false;
}

// An X pixmap whose video memory the library maps for the GPU and the CPU,
// wrapped as a HAL surface: the GPU memory this program can render into on
// a board, without any HAL interface beyond the public one.
struct PixmapSurface {
    // A zero or null handle means not made, which lets FreeSurface take a surface that MakeSurface
    // left half done.
    Pixmap pixmap = 0;
    kwoSURF surface = nullptr;
    std::uint8_t *cpu = nullptr;
    kwtINT stride = 0;
    int bytesPerPixel = 0;
};

bool MakeSurface(const Backend &b, Display *dpy, int width, int height, bool pitchWide, PixmapSurface *s,
                 std::string *error) {
    HALNativePixmapType pixmap = 0;
    kweSTATUS status = b.kwoOS_CreatePixmap(dpy, width, height, 0, &pixmap);
    if (kwmIS_ERROR(status)) return Fail(error, "kwoOS_CreatePixmap answered " + std::to_string(status));
    // Stored before the next check, so that FreeSurface finds the pixmap when a later step fails.
    s->pixmap = Pixmap(pixmap);
    kwtINT stride = 0, depth = 0, w = 0, h = 0;
    kwtPOINTER gpu = nullptr, cpu = nullptr;
    kweSURF_FORMAT format = kwvSURF_UNKNOWN;
    status = b.kwoOS_GetPixmapInfo(dpy, pixmap, nullptr, nullptr, nullptr, &stride, &gpu);
    if (kwmIS_ERROR(status) || !gpu)
        return Fail(error, "the pixmap has no video memory (kwoOS_GetPixmapInfo answered " + std::to_string(status) +
                               ")");
    status = b.kwoOS_GetPixmapInfoEx(dpy, pixmap, &w, &h, &depth, &stride, &cpu, &format);
    // Formats other than R5G6B5 are taken as 32-bit, and Render writes them so.
    s->bytesPerPixel = format == kwvSURF_R5G6B5 ? 2 : 4;
    // Rows may be padded but not shorter than the picture: 256 pixels of 4 bytes need a stride of
    // 1024 or more, or Render would write past its row.
    if (kwmIS_ERROR(status) || !cpu || stride < width * s->bytesPerPixel)
        return Fail(error, "the pixmap's memory cannot be reached (kwoOS_GetPixmapInfoEx answered " +
                               std::to_string(status) + ")");
    s->cpu = static_cast<std::uint8_t *>(cpu);
    s->stride = stride;
    // A resolve target's rows are as wide as its window: the CPU copies of
    // the legacy path read them at that pitch.
    const kwtUINT windowWidth = pitchWide ? kwtUINT(stride / s->bytesPerPixel) : kwtUINT(width);
    // The assignments sit in the conditions, so status is that of the call that failed, and the
    // ones after it do not run. With a stride of 1088 and 4 bytes a pixel, the window of a resolve
    // target is 272 pixels wide even if the picture has 256.
    if (kwmIS_ERROR(status = b.kwoSURF_ConstructWrapper(nullptr, &s->surface)) ||
        kwmIS_ERROR(status = b.kwoSURF_SetBuffer(s->surface, kwvSURF_BITMAP, format, kwtUINT(stride), cpu,
                                                  kwtUINT32(reinterpret_cast<std::uintptr_t>(gpu)))) ||
        kwmIS_ERROR(status = b.kwoSURF_SetWindow(s->surface, 0, 0, windowWidth, kwtUINT(height))))
        return Fail(error, "the HAL could not wrap the pixmap's memory (status " + std::to_string(status) + ")");
    return true;
}

void FreeSurface(const Backend &b, Display *dpy, PixmapSurface *s) {
    // The wrapper goes first: it refers to memory that the next calls unmap and free.
    if (s->surface) b.kwoSURF_Destroy(s->surface);
    if (s->pixmap) {
        b.kwoOS_GetPixmapInfo(dpy, s->pixmap, nullptr, nullptr, nullptr, nullptr, nullptr);  // unmaps it
        b.kwoOS_DestroyPixmap(dpy, s->pixmap);
    }
    *s = PixmapSurface{};
}

void Render(const PixmapSurface &s, int width, int height, int frame) {
    for (int y = 0; y < height; ++y) {
        std::uint8_t *row = s.cpu + std::size_t(y) * std::size_t(s.stride);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t argb = Pattern(x, y, frame);
            if (s.bytesPerPixel == 4) {
                std::memcpy(row + x * 4, &argb, 4);
            } else {
                // Keeps the top 5, 6 and 5 bits: 0xff352603 has red 0x35, green 0x26 and blue 3,
                // which become 6, 9 and 0, packed as 0x3120.
                const auto rgb = std::uint16_t((argb >> 8 & 0xf800) | (argb >> 5 & 0x07e0) | (argb >> 3 & 0x1f));
                std::memcpy(row + x * 2, &rgb, 2);
            }
        }
    }
}

// The window's pixels against the frame's, at a grid of points; "" when
// they agree, else what differs, or why they cannot be looked at.
std::string Compare(Display *dpy, Window window, int width, int height, int frame, bool *checked) {
    *checked = false;
    // The comparison expects 8 bits a channel, as Pattern has them; a 16-bit screen would differ
    // by rounding alone.
    const int depth = DefaultDepth(dpy, DefaultScreen(dpy));
    if (depth != 24 && depth != 32) return "not looked at: a screen of depth " + std::to_string(depth);
    // Lets errors of earlier requests arrive before the count is taken, so that a change means
    // XGetImage failed.
    XSync(dpy, False);
    const int before = xErrors;
    XImage *image = XGetImage(dpy, window, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    XSync(dpy, False);
    if (!image || xErrors != before) {
        if (image) XDestroyImage(image);
        return "not looked at: the window's pixels cannot be read";
    }
    *checked = true;
    std::string differs;
    for (int gy = 0; gy < 8 && differs.empty(); ++gy)
        for (int gx = 0; gx < 8 && differs.empty(); ++gx) {
            // The grid includes the window's edges: at a width of 256, column 1 is at 255/7 = 36
            // and column 7 at 255.
            const int x = gx * (width - 1) / 7, y = gy * (height - 1) / 7;
            const std::uint32_t got = std::uint32_t(XGetPixel(image, x, y)) & 0xffffff;
            const std::uint32_t want = Pattern(x, y, frame) & 0xffffff;
            if (got != want) {
                char text[128];
                std::snprintf(text, sizeof text, "pixel (%d,%d) is 0x%06x, frame %d has 0x%06x there", x, y, got, frame,
                              want);
                differs = text;
            }
        }
    XDestroyImage(image);
    return differs;
}

// The routes the library's log names for the window's frames, with the
// reason of the last change.
struct Routes {
    std::map<std::string, int> frames;
    std::string reason;
};
// Takes the new lines off the log, so a later reader does not see them. Lines of other windows are
// passed over.
Routes RoutesOf(LibraryLog &log, Window window) {
    Routes r;
    for (const std::string &line : log.Take()) {
        if (auto f = ParseFrameLine(line); f && f->window == window) ++r.frames[f->route];
        if (auto c = ParseRouteLine(line); c && c->window == window) r.reason = c->route + ": " + c->reason;
    }
    return r;
}

std::string Summary(const Routes &r) {
    std::string out;
    for (const auto &[route, count] : r.frames) out += (out.empty() ? "" : ", ") + route + " " + std::to_string(count);
    return out.empty() ? "no route named" : out;
}

// The scene: a window with its context and drawable, bound, and the
// pixmaps the frames are rendered into and resolved through.
class Scene {
public:
    Scene(const Backend &b, Display *dpy, kwtPOINTER local) : b_(b), dpy_(dpy), local_(local) {}
    // Releases what Open got done: drawable and context, then the pixmaps, and the window they
    // served last. Members still zero or false are skipped, so it also cleans up after an Open
    // that failed midway.
    ~Scene() {
        if (drawable_) b_.kwoOS_DestroyDrawable(local_, window);
        if (context_) b_.kwoOS_DestroyContext(local_, &key_);
        FreeSurface(b_, dpy_, &render);
        FreeSurface(b_, dpy_, &resolve);
        if (window) b_.kwoOS_DestroyWindow(dpy_, window);
        XSync(dpy_, False);
    }
    // A copy would release everything twice, and its key_ would have another address than the
    // context was created with.
    Scene(const Scene &) = delete;
    Scene &operator=(const Scene &) = delete;

    bool Open(const PresentOptions &o, std::string *error) {
        HALNativeWindowType w = 0;
        const int width = o.fullScreen ? 0 : o.width, height = o.fullScreen ? 0 : o.height;
        if (!Check(b_.kwoOS_CreateWindow(dpy_, o.fullScreen ? 0 : -1, o.fullScreen ? 0 : -1, width, height, &w),
                   "kwoOS_CreateWindow", error))
            return false;
        window = Window(w);
        b_.kwoOS_SetWindowTitle(dpy_, window, "orb-egl-info");
        if (!Check(b_.kwoOS_ShowWindow(dpy_, window), "kwoOS_ShowWindow", error)) return false;
        XSync(dpy_, False);
        // The size the window really got, which may not be the one asked for: a full-screen window
        // was requested as 0x0. The pixmaps and the frames are made to this size.
        if (!Check(b_.kwoOS_GetWindowInfo(dpy_, window, &x, &y, &this->width, &this->height, nullptr, nullptr),
                   "kwoOS_GetWindowInfo", error))
            return false;
        if (!Check(b_.kwoOS_CreateContext(local_, &key_), "kwoOS_CreateContext", error)) return false;
        context_ = true;
        if (!Check(b_.kwoOS_CreateDrawable(local_, window), "kwoOS_CreateDrawable", error)) return false;
        drawable_ = true;
        if (!MakeSurface(b_, dpy_, this->width, this->height, false, &render, error) ||
            !MakeSurface(b_, dpy_, this->width, this->height, true, &resolve, error))
            return false;
        return Check(b_.kwoOS_MakeCurrent(local_, window, window, &key_, resolve.surface), "kwoOS_MakeCurrent", error);
    }

    // One frame through the swap or the generic swap and its completion.
    bool Frame(bool generic, int frame, std::string *error) {
        Render(render, width, height, frame);
        // Copies, since the calls take pointers and the scene's own size must stay as it is.
        kwtUINT w = kwtUINT(width), h = kwtUINT(height);
        if (!generic)
            return Check(b_.kwoOS_SwapBuffers(local_, window, render.surface, resolve.surface, resolve.cpu, &w, &h),
                         "kwoOS_SwapBuffers", error);
        const kweSTATUS status = b_.kwoOS_SwapBuffersGeneric_Async(local_, window, render.surface, resolve.surface,
                                                                   resolve.cpu, &w, &h, ResolveAndSubmit);
        // A skipped frame counts as done and goes without DrawSurface.
        if (status == kwvSTATUS_SKIP) return true;  // the window does not show
        // The generic swap takes two calls; DrawSurface finishes the frame and runs only after the
        // first succeeded.
        return Check(status, "kwoOS_SwapBuffersGeneric_Async", error) &&
               Check(b_.kwoOS_DrawSurface(local_, window), "kwoOS_DrawSurface", error);
    }

    Window window = 0;
    kwtINT x = 0, y = 0, width = 0, height = 0;
    PixmapSurface render, resolve;

private:
    static bool Check(kweSTATUS status, const char *call, std::string *error) {
        return !kwmIS_ERROR(status) || Fail(error, std::string(call) + " answered " + std::to_string(status));
    }

    const Backend &b_;
    Display *dpy_;
    kwtPOINTER local_;
    int key_ = 0;  // its address is the context's key
    bool context_ = false, drawable_ = false;
};

}  // namespace

// The library's warnings and errors among its new lines, printed with a
// failure: they say what went wrong underneath.
void PrintComplaints(LibraryLog &log) {
    for (const std::string &line : log.Take())
        if (line.rfind("warning: ", 0) == 0 || line.rfind("error: ", 0) == 0)
            Line("  the library said", "%s", line.c_str());
}

int Present(const Backend &b, LibraryLog &log, Display *dpy, kwtPOINTER local, const PresentOptions &o) {
    resolving = &b;
    int result = 0;
    {
        // Lives in a block of its own, so that its destructor has run before the final XSync and
        // the return; Run then releases `local`, which the scene uses.
        Scene scene(b, dpy, local);
        std::string error;
        if (!scene.Open(o, &error)) {
            PrintComplaints(log);
            result = Failed(Step::Present, error);
        } else {
            Line("window", "0x%lx, %dx%d at %d,%d", scene.window, scene.width, scene.height, scene.x, scene.y);
            // Drops the lines of the setup, so that the routes counted below are those of the
            // frames.
            log.Take();
            for (bool generic : {false, true}) {
                const char *label = generic ? "generic swap" : "kwoOS_SwapBuffers";
                for (int frame = 0; frame < o.frames && result == 0; ++frame)
                    if (!scene.Frame(generic, frame, &error)) {
                        PrintComplaints(log);
                        result = Failed(Step::Present, error);
                    }
                if (result) break;
                const Routes routes = RoutesOf(log, scene.window);
                Line(label, "%d frames: %s (%s)", o.frames, Summary(routes).c_str(),
                     routes.reason.empty() ? "no reason given" : routes.reason.c_str());
                bool checked = false;
                const std::string differs = Compare(dpy, scene.window, scene.width, scene.height, o.frames - 1,
                                                    &checked);
                // A window that could not be looked at is not a failure; the reason is printed
                // below instead.
                if (checked && !differs.empty()) {
                    result = Failed(Step::OnScreen, std::string(label) + ": " + differs);
                    break;
                }
                Line("  on the screen", "%s", checked ? "the last frame shows" : differs.c_str());
            }
        }
    }
    XSync(dpy, False);
    return result;
}

}  // namespace orbinfo
