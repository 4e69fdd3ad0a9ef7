// The model behind the random call sequences.  It plays the EGL library
// (which registers, binds, presents and resizes its surfaces) and the
// application (which opens and closes displays and makes pixmaps), while a
// second X client moves, resizes, restacks, maps and unmaps the windows.
// The model mirrors what the backend's records must hold, so that it knows
// the status every call may answer; after every call it checks that no
// lock is held but a pending generic swap's, and after a swap of a window
// that shows whole on the screen, that the frame is there.
#include "sequence_model.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>
#include <vector>

#include "kw_hal_user_dri.h"
#include "orb_emu.h"
#include "process_facts.h"
#include "random.h"
#include "submitting_resolve.h"

namespace reliability {
namespace {

constexpr int kDisplays = 2, kWindows = 4, kContexts = 3, kPixmaps = 3;
constexpr int kScreenWidth = 320, kScreenHeight = 240;
constexpr int kFullScreen = kWindows - 1;  // the window of the screen's size
constexpr kwtUINT kHeld = 0x80000000u;

int xErrors = 0;
int CountXError(Display *, XErrorEvent *) {
    ++xErrors;
    return 0;
}

kwtPOINTER ContextKey(int c) { return reinterpret_cast<kwtPOINTER>(std::uintptr_t(0x1000 + c)); }

struct WindowState {
    Window id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    bool mapped = false;
    // The display whose generic swap last asked the X server to copy into
    // the window, -1: none since.  The copy is flushed, not waited for, so
    // a later frame written straight into the framebuffer could land first:
    // the EGL library waits for the server before it changes routes.
    int copyFrom = -1;
};

struct DisplayState {
    Display *dpy = nullptr;
    __DRIDisplay *local = nullptr;
};

// What the backend's records must say: a context's drawablePriv, a
// drawable's contextPriv, and the EGL library's view of each surface.
struct ContextState {
    int display = -1;  // -1: not registered
    int window = -1;   // the drawable it was last made current on
};
struct DrawableState {
    bool registered = false;
    int context = -1;
    int eglWidth = 0, eglHeight = 0;  // the size the EGL library renders at
    // The window was resized since this drawable's last swap: the swap that
    // notices it drops its frame, and that may be any of the next ones.
    bool resizedSinceSwap = false;
};
struct PixmapState {
    int display = -1;  // the connection that made it; -1: none (freed, or never made)
    Pixmap id = 0;
    int width = 0, height = 0;
    int mappedOn = -1;  // the display it was mapped on; -1: not mapped; -2: that display was closed
};
struct Pending {
    int display = -1, window = -1, context = -1;
    bool Active() const { return display >= 0; }
};

class Sequence {
public:
    Sequence(emux::XServer &server, const SequenceOptions &options)
        : server_(server), options_(options), rng_(options.seed) {}
    ~Sequence() {
        for (auto &[size, frame] : frames_) {
            kwoSURF_Destroy(frame.render);
            kwoSURF_Destroy(frame.resolve);
        }
    }

    SequenceResult Run();

private:
    struct Frame {
        kwoSURF render, resolve;
        void *bits;
    };

    // ---- checks ----
    void Fail(const std::string &what) {
        if (!result_.ok) return;
        result_.ok = false;
        std::ostringstream s;
        s << "seed " << options_.seed << ", step " << result_.steps << " (" << call_ << "): " << what;
        result_.failure = s.str();
    }
    void Expect(kweSTATUS got, kweSTATUS want) {
        if (got != want) Fail("status " + std::to_string(got) + ", expected " + std::to_string(want));
    }
    void Note(const std::string &call) {
        call_ = call;
        if (options_.verbose) std::printf("%5d %s\n", result_.steps, call.c_str());
    }
    void CheckLocks();
    void CheckFrame(int window, std::uint32_t colour);

    // ---- the platform ----
    bool Open(int i) const { return displays_[i].local != nullptr; }
    DrawableState &Surface(int display, int window) { return drawables_[display][window]; }
    bool Bound(int display, int window) const {
        const DrawableState &d = drawables_[display][window];
        return d.registered && d.context >= 0 && contexts_[d.context].window == window &&
               contexts_[d.context].display == display;
    }
    bool ShowsWhole(int window) const;
    // Mostly a bound drawable, else any: sequences spend their calls where
    // something happens.
    std::pair<int, int> PickDrawable();
    // Mostly a registered context with a drawable of its display, else any.
    std::tuple<int, int, int> PickBinding();
    Frame &FrameOf(int width, int height, std::uint32_t colour);
    // Every frame has a colour of its own, so that an older one on the
    // screen shows.
    std::uint32_t NextColour() { return 0xff000000u | (++frameCount_ * 0x9e3779u & 0xffffffu); }
    static std::string Colour(std::uint32_t argb) {
        char text[16];
        std::snprintf(text, sizeof text, ", 0x%06x", argb & 0xffffffu);
        return text;
    }
    void Sync();

    // ---- the calls ----
    struct Presenting {
        int display, window;
        bool bound;
        int width, height;
        std::uint32_t colour;
    };
    std::optional<Presenting> NextPresent(const char *what);
    bool OpenDisplay();
    bool CloseDisplay();
    bool CreateContext();
    bool DestroyContext();
    bool CreateDrawable();
    bool DestroyDrawable();
    bool MakeCurrent();
    bool Swap();
    bool GenericSwap();
    bool Complete();
    bool ChangeWindow();
    bool CreatePixmap();
    bool DrawPixmap();
    bool MapPixmap();
    bool UnmapPixmap();
    bool FreePixmap();
    void AdoptSize(int display, int window, kwtUINT width, kwtUINT height);
    void Teardown();
    void CloseDisplay(int i);

    emux::XServer &server_;
    const SequenceOptions options_;
    Rng rng_;
    SequenceResult result_;
    std::string call_;
    Display *mover_ = nullptr;  // the second X client: owns and changes the windows
    WindowState windows_[kWindows];
    std::vector<int> stacking_;  // window indices, bottom first
    DisplayState displays_[kDisplays];
    ContextState contexts_[kContexts];
    DrawableState drawables_[kDisplays][kWindows];
    PixmapState pixmaps_[kPixmaps];
    Pending pending_;
    std::map<std::pair<int, int>, Frame> frames_;
    std::uint32_t frameCount_ = 0;
};

void Sequence::Sync() {
    XSync(mover_, False);
    for (const DisplayState &d : displays_)
        if (d.dpy) XSync(d.dpy, False);
}

void Sequence::CheckLocks() {
    if (pthread_mutex_trylock(&drmMutex) == 0) {
        pthread_mutex_unlock(&drmMutex);
        if (pending_.Active()) Fail("drmMutex free with a generic swap pending");
    } else if (!pending_.Active()) {
        Fail("drmMutex held with no generic swap pending");
    }
    for (const DisplayState &d : displays_) {
        if (!d.local) continue;
        const kwtUINT word = __atomic_load_n(&d.local->pSAREA->lock.lock, __ATOMIC_SEQ_CST);
        const kwtUINT holder = word & ~(kHeld | 0x40000000u);
        // The X server may hold the lock for a moment; only ours matter.
        bool ours = false;
        for (const DisplayState &e : displays_)
            for (__DRIcontextPriv *c = e.local ? e.local->contextStack : nullptr; c; c = c->next)
                ours |= c->hHWContext == holder;
        const bool held = (word & kHeld) && ours;
        if (held != pending_.Active()) {
            std::ostringstream s;
            s << "hardware lock word 0x" << std::hex << word << (pending_.Active() ? " not held" : " held")
              << " by this process";
            Fail(s.str());
        }
        return;  // every display maps the same shared area
    }
}

std::pair<int, int> Sequence::PickDrawable() {
    std::vector<std::pair<int, int>> bound;
    for (int i = 0; i < kDisplays; ++i)
        for (int w = 0; w < kWindows; ++w)
            if (Open(i) && Bound(i, w)) bound.emplace_back(i, w);
    if (!bound.empty() && rng_.Percent(85)) return bound[std::size_t(rng_.Pick(int(bound.size())))];
    return {rng_.Pick(kDisplays), rng_.Pick(kWindows)};
}

std::tuple<int, int, int> Sequence::PickBinding() {
    const int c = rng_.Pick(kContexts);
    const int i = contexts_[c].display;
    if (i >= 0 && rng_.Percent(85)) {
        std::vector<int> registered;
        for (int w = 0; w < kWindows; ++w)
            if (Surface(i, w).registered) registered.push_back(w);
        if (!registered.empty()) return {i, registered[std::size_t(rng_.Pick(int(registered.size())))], c};
    }
    return {rng_.Pick(kDisplays), rng_.Pick(kWindows), c};
}

// Mapped, inside the screen and covered by no mapped window above it.
bool Sequence::ShowsWhole(int window) const {
    const WindowState &w = windows_[window];
    if (!w.mapped || w.x < 0 || w.y < 0 || w.x + w.width > kScreenWidth || w.y + w.height > kScreenHeight) return false;
    auto at = std::find(stacking_.begin(), stacking_.end(), window);
    for (auto above = at + 1; above != stacking_.end(); ++above) {
        const WindowState &o = windows_[*above];
        if (o.mapped && o.x < w.x + w.width && w.x < o.x + o.width && o.y < w.y + w.height && w.y < o.y + o.height)
            return false;
    }
    return true;
}

void Sequence::CheckFrame(int window, std::uint32_t colour) {
    Sync();
    const WindowState &w = windows_[window];
    const int xs[] = {0, w.width - 1, w.width / 2}, ys[] = {0, w.height - 1, w.height / 3};
    for (int x : xs)
        for (int y : ys) {
            XImage *image = XGetImage(mover_, DefaultRootWindow(mover_), w.x + x, w.y + y, 1, 1, AllPlanes, ZPixmap);
            const std::uint32_t seen = image ? std::uint32_t(XGetPixel(image, 0, 0)) & 0xffffff : 0xdeadbeef;
            if (image) XDestroyImage(image);
            if (seen != (colour & 0xffffff)) {
                std::ostringstream s;
                s << "window " << window << " shows 0x" << std::hex << seen << " at (" << std::dec << x << "," << y
                  << "), not the frame's 0x" << std::hex << (colour & 0xffffff);
                Fail(s.str());
                return;
            }
        }
    ++result_.framesChecked;
}

Sequence::Frame &Sequence::FrameOf(int width, int height, std::uint32_t colour) {
    auto found = frames_.find({width, height});
    if (found == frames_.end()) {
        if (frames_.size() >= 8) {  // a long run sees many sizes: keep a few
            for (auto &[size, frame] : frames_) {
                kwoSURF_Destroy(frame.render);
                kwoSURF_Destroy(frame.resolve);
            }
            frames_.clear();
        }
        kwoSURF render = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_A8R8G8B8, kwtUINT(width), kwtUINT(height));
        kwoSURF resolve = orbemu::CreateSurface(kwvSURF_BITMAP, kwvSURF_A8R8G8B8, kwtUINT(width), kwtUINT(height));
        found = frames_.emplace(std::pair{width, height}, Frame{render, resolve, orbemu::Describe(resolve)->cpu}).first;
    }
    orbemu::FillSurface(found->second.render, colour);
    return found->second;
}

// ---- displays, contexts, drawables ----

bool Sequence::OpenDisplay() {
    const int i = rng_.Pick(kDisplays);
    if (Open(i)) return false;
    Note("open display " + std::to_string(i));
    DisplayState &d = displays_[i];
    Expect(kwoOS_GetDisplay(&d.dpy, nullptr), kwvSTATUS_OK);
    if (!d.dpy) return true;
    kwtPOINTER local = nullptr;
    Expect(kwoOS_InitLocalDisplayInfo(d.dpy, &local), kwvSTATUS_OK);
    d.local = DisplayOf(local);
    if (!d.local || !DRIConnectionComplete(d.local)) Fail("no complete DRI connection");
    return true;
}

void Sequence::CloseDisplay(int i) {
    DisplayState &d = displays_[i];
    // The EGL library's teardown order: drawables and contexts first.
    for (int w = 0; w < kWindows; ++w)
        if (drawables_[i][w].registered) {
            Expect(kwoOS_DestroyDrawable(d.local, windows_[w].id), kwvSTATUS_OK);
            drawables_[i][w] = DrawableState{};
        }
    for (int c = 0; c < kContexts; ++c)
        if (contexts_[c].display == i) {
            Expect(kwoOS_DestroyContext(d.local, ContextKey(c)), kwvSTATUS_OK);
            contexts_[c] = ContextState{};
        }
    // Its pixmaps go with the connection; mappings made on it stay until
    // they are unmapped, without a connection.
    for (PixmapState &p : pixmaps_) {
        if (p.display == i) p.display = -1;
        if (p.mappedOn == i) p.mappedOn = -2;
        if (p.display < 0 && p.mappedOn == -1) p = PixmapState{};
    }
    for (WindowState &w : windows_)
        if (w.copyFrom == i) w.copyFrom = -1;  // closing the connection waits for its requests
    kwtPOINTER local = d.local;
    Expect(kwoOS_DeinitLocalDisplayInfo(d.dpy, &local), kwvSTATUS_OK);
    Expect(kwoOS_DestroyDisplay(d.dpy), kwvSTATUS_OK);
    d = DisplayState{};
}

bool Sequence::CloseDisplay() {
    const int i = rng_.Pick(kDisplays);
    if (!Open(i) || pending_.Active()) return false;
    Note("close display " + std::to_string(i));
    CloseDisplay(i);
    ++result_.displayCycles;
    return true;
}

bool Sequence::CreateContext() {
    const int c = rng_.Pick(kContexts), i = rng_.Pick(kDisplays);
    if (contexts_[c].display >= 0 || !Open(i)) return false;
    Note("create context " + std::to_string(c) + " on display " + std::to_string(i));
    Expect(kwoOS_CreateContext(displays_[i].local, ContextKey(c)), kwvSTATUS_OK);
    contexts_[c] = ContextState{i, -1};
    return true;
}

bool Sequence::DestroyContext() {
    const int c = rng_.Pick(kContexts);
    const int i = contexts_[c].display;
    // Taking the lock of another context while a generic swap holds one
    // would wait for itself: the caller may not.
    if (i < 0 || (pending_.Active() && pending_.context != c)) return false;
    Note("destroy context " + std::to_string(c));
    Expect(kwoOS_DestroyContext(displays_[i].local, ContextKey(c)), kwvSTATUS_OK);
    for (DrawableState &d : drawables_[i])
        if (d.context == c) d.context = -1;
    if (pending_.context == c) pending_ = Pending{};
    contexts_[c] = ContextState{};
    return true;
}

bool Sequence::CreateDrawable() {
    const int i = rng_.Pick(kDisplays), w = rng_.Pick(kWindows);
    if (!Open(i) || Surface(i, w).registered) return false;
    Note("create drawable " + std::to_string(w) + " on display " + std::to_string(i));
    Expect(kwoOS_CreateDrawable(displays_[i].local, windows_[w].id), kwvSTATUS_OK);
    Surface(i, w) = DrawableState{true, -1, windows_[w].width, windows_[w].height, true};
    return true;
}

bool Sequence::DestroyDrawable() {
    const int i = rng_.Pick(kDisplays), w = rng_.Pick(kWindows);
    if (!Surface(i, w).registered) return false;
    Note("destroy drawable " + std::to_string(w) + " on display " + std::to_string(i));
    Expect(kwoOS_DestroyDrawable(displays_[i].local, windows_[w].id), kwvSTATUS_OK);
    for (ContextState &c : contexts_)
        if (c.display == i && c.window == w) c.window = -1;
    if (pending_.display == i && pending_.window == w) pending_ = Pending{};
    Surface(i, w) = DrawableState{};
    return true;
}

bool Sequence::MakeCurrent() {
    const auto [i, w, c] = PickBinding();
    if (!Open(i)) return false;
    Note("make context " + std::to_string(c) + " current on drawable " + std::to_string(w) + " of display " +
         std::to_string(i));
    const bool known = contexts_[c].display == i && Surface(i, w).registered;
    Expect(kwoOS_MakeCurrent(displays_[i].local, windows_[w].id, windows_[w].id, ContextKey(c), nullptr),
           known ? kwvSTATUS_OK : kwvSTATUS_OUT_OF_RESOURCES);
    if (known) {
        contexts_[c].window = w;
        Surface(i, w).context = c;
    }
    return true;
}

// The EGL library renders at the size a swap hands back: its surface
// follows the window, rebuilding the back buffers.
void Sequence::AdoptSize(int display, int window, kwtUINT width, kwtUINT height) {
    DrawableState &d = Surface(display, window);
    if (int(width) == d.eglWidth && int(height) == d.eglHeight) return;
    d.eglWidth = int(width), d.eglHeight = int(height);
    Expect(kwoOS_ResizeWindow(displays_[display].local, windows_[window].id, width, height), kwvSTATUS_OK);
}

// ---- presenting ----

// A drawable to present and a frame of a new colour at the size the EGL
// library renders it (any size for one that is not registered); null when
// no swap may be made now.
std::optional<Sequence::Presenting> Sequence::NextPresent(const char *what) {
    const auto [i, w] = PickDrawable();
    if (!Open(i) || pending_.Active()) return std::nullopt;
    DrawableState &d = Surface(i, w);
    const int width = d.registered ? d.eglWidth : 10, height = d.registered ? d.eglHeight : 10;
    const std::uint32_t colour = NextColour();
    Note(std::string(what) + " drawable " + std::to_string(w) + " of display " + std::to_string(i) + Colour(colour));
    return Presenting{i, w, Bound(i, w), width, height, colour};
}

bool Sequence::Swap() {
    const auto p = NextPresent("swap");
    if (!p) return false;
    const auto [i, w, bound, width, height, colour] = *p;
    DrawableState &d = Surface(i, w);
    if (int &from = windows_[w].copyFrom; from >= 0) {
        if (displays_[from].dpy) XSync(displays_[from].dpy, False);
        from = -1;
    }
    Frame &f = FrameOf(width, height, colour);
    kwtUINT outW = kwtUINT(width), outH = kwtUINT(height);
    const kweSTATUS status =
        kwoOS_SwapBuffers(displays_[i].local, windows_[w].id, f.render, f.resolve, f.bits, &outW, &outH);
    Expect(status, !d.registered || bound ? kwvSTATUS_OK : kwvSTATUS_INVALID_OBJECT);
    if (!bound || status != kwvSTATUS_OK) return true;
    ++result_.swaps;
    const bool settled = !d.resizedSinceSwap && int(outW) == width && int(outH) == height;
    d.resizedSinceSwap = false;
    const WindowState &win = windows_[w];
    if (settled && width == win.width && height == win.height && ShowsWhole(w)) CheckFrame(w, colour);
    AdoptSize(i, w, outW, outH);
    return true;
}

bool Sequence::GenericSwap() {
    const auto p = NextPresent("generic swap of");
    if (!p) return false;
    const auto [i, w, bound, width, height, colour] = *p;
    DrawableState &d = Surface(i, w);
    Frame &f = FrameOf(width, height, colour);
    kwtUINT outW = kwtUINT(width), outH = kwtUINT(height);
    const kweSTATUS status = kwoOS_SwapBuffersGeneric_Async(displays_[i].local, windows_[w].id, f.render, f.resolve,
                                                            f.bits, &outW, &outH, ResolveAndSubmit);
    if (!d.registered) {
        Expect(status, kwvSTATUS_NOT_FOUND);
        return true;
    }
    if (!bound) {
        Expect(status, kwvSTATUS_INVALID_OBJECT);
        return true;
    }
    // A window with nothing visible answers "skip"; one that shows whole is
    // presented.
    if (status == kwvSTATUS_SKIP && !ShowsWhole(w)) return true;
    Expect(status, kwvSTATUS_OK);
    if (status != kwvSTATUS_OK) return true;
    ++result_.genericSwaps;
    pending_ = Pending{i, w, d.context};
    windows_[w].copyFrom = i;
    const WindowState &win = windows_[w];
    // The X server's copy shows once the swap is complete; the back buffers
    // have the size handed back once the EGL library has followed it.
    if (!rng_.Percent(30)) {
        Complete();
        if (int(outW) == width && int(outH) == height && width == win.width && height == win.height && ShowsWhole(w))
            CheckFrame(w, colour);
    }
    if (!pending_.Active()) AdoptSize(i, w, outW, outH);
    return true;
}

bool Sequence::Complete() {
    if (!pending_.Active()) {
        const int i = rng_.Pick(kDisplays), w = rng_.Pick(kWindows);
        if (!Open(i)) return false;
        Note("complete drawable " + std::to_string(w) + " of display " + std::to_string(i) + ", none pending");
        Expect(kwoOS_DrawSurface(displays_[i].local, windows_[w].id), kwvSTATUS_INVALID_OBJECT);
        return true;
    }
    Note("complete drawable " + std::to_string(pending_.window) + " of display " + std::to_string(pending_.display));
    const Pending p = pending_;
    Expect(kwoOS_DrawSurface(displays_[p.display].local, windows_[p.window].id), kwvSTATUS_OK);
    pending_ = Pending{};
    return true;
}

// ---- the second X client ----

bool Sequence::ChangeWindow() {
    const int i = rng_.Pick(kWindows);
    WindowState &w = windows_[i];
    std::ostringstream s;
    switch (rng_.Pick(i == kFullScreen ? 2 : 4)) {
    case 0:
        w.mapped = !w.mapped;
        s << (w.mapped ? "map" : "unmap") << " window " << i;
        Note(s.str());
        if (w.mapped)
            XMapWindow(mover_, w.id);
        else
            XUnmapWindow(mover_, w.id);
        break;
    case 1:
        s << "raise window " << i;
        Note(s.str());
        XRaiseWindow(mover_, w.id);
        stacking_.erase(std::find(stacking_.begin(), stacking_.end(), i));
        stacking_.push_back(i);
        break;
    case 2:
        w.x = rng_.Between(-40, kScreenWidth - 20), w.y = rng_.Between(-30, kScreenHeight - 20);
        s << "move window " << i << " to " << w.x << "," << w.y;
        Note(s.str());
        XMoveWindow(mover_, w.id, w.x, w.y);
        break;
    default:
        w.width = rng_.Between(16, 200), w.height = rng_.Between(8, 150);
        s << "resize window " << i << " to " << w.width << "x" << w.height;
        Note(s.str());
        XResizeWindow(mover_, w.id, unsigned(w.width), unsigned(w.height));
        for (auto &display : drawables_) display[i].resizedSinceSwap = true;
        break;
    }
    XSync(mover_, False);
    return true;
}

// ---- pixmaps ----

bool Sequence::CreatePixmap() {
    const int p = rng_.Pick(kPixmaps), i = rng_.Pick(kDisplays);
    PixmapState &s = pixmaps_[p];
    if (s.display >= 0 || s.mappedOn != -1 || !Open(i)) return false;
    Note("create pixmap " + std::to_string(p) + " on display " + std::to_string(i));
    s.width = rng_.Between(1, 64), s.height = rng_.Between(1, 64);
    HALNativePixmapType id = 0;
    Expect(kwoOS_CreatePixmap(displays_[i].dpy, s.width, s.height, 0, &id), kwvSTATUS_OK);
    s.id = Pixmap(id), s.display = i;
    return true;
}

bool Sequence::DrawPixmap() {
    const int p = rng_.Pick(kPixmaps);
    PixmapState &s = pixmaps_[p];
    if (s.display < 0) return false;
    Note("draw pixmap " + std::to_string(p) + " and read it back");
    Display *dpy = displays_[s.display].dpy;
    std::vector<std::uint32_t> image(std::size_t(s.width * s.height)), back(image.size(), 0);
    for (std::size_t k = 0; k < image.size(); ++k) image[k] = std::uint32_t(rng_.Next()) & 0xffffff;
    Expect(kwoOS_DrawPixmap(dpy, s.id, 0, 0, s.width, s.height, s.width, s.height, 32, image.data()), kwvSTATUS_OK);
    Expect(kwoOS_CopyPixmapBits(dpy, s.id, kwtUINT(s.width), kwtUINT(s.height), s.width * 4, kwvSURF_A8R8G8B8,
                                back.data()),
           kwvSTATUS_OK);
    for (std::size_t k = 0; k < image.size(); ++k)
        if ((back[k] & 0xffffff) != image[k]) {
            Fail("pixmap " + std::to_string(p) + " reads back other pixels at " + std::to_string(k));
            break;
        }
    return true;
}

bool Sequence::MapPixmap() {
    const int p = rng_.Pick(kPixmaps);
    PixmapState &s = pixmaps_[p];
    if (s.display < 0) return false;
    Note("map pixmap " + std::to_string(p));
    kwtINT stride = 0;
    kwtPOINTER bits = nullptr;
    Expect(kwoOS_GetPixmapInfo(displays_[s.display].dpy, s.id, nullptr, nullptr, nullptr, &stride, &bits),
           kwvSTATUS_OK);
    if (!bits || stride < s.width * 4) Fail("no mapping handed out");
    if (s.mappedOn == -1) s.mappedOn = s.display, ++result_.pixmapMaps;
    return true;
}

bool Sequence::UnmapPixmap() {
    const int p = rng_.Pick(kPixmaps);
    PixmapState &s = pixmaps_[p];
    if (s.mappedOn == -1) return false;
    // Without a connection the one recorded at mapping time is used, or,
    // once that was closed, none.
    Display *dpy = s.mappedOn >= 0 && rng_.Percent(50) ? displays_[s.mappedOn].dpy : nullptr;
    Note(std::string("unmap pixmap ") + std::to_string(p) + (dpy ? "" : " without a display"));
    Expect(kwoOS_GetPixmapInfo(dpy, s.id, nullptr, nullptr, nullptr, nullptr, nullptr), kwvSTATUS_OK);
    s.mappedOn = -1;
    if (s.display < 0) s = PixmapState{};
    return true;
}

bool Sequence::FreePixmap() {
    const int p = rng_.Pick(kPixmaps);
    PixmapState &s = pixmaps_[p];
    // The EGL library unmaps a pixmap surface before the application frees it.
    if (s.display < 0 || s.mappedOn != -1) return false;
    Note("free pixmap " + std::to_string(p));
    Expect(kwoOS_DestroyPixmap(displays_[s.display].dpy, s.id), kwvSTATUS_OK);
    s = PixmapState{};
    return true;
}

// ---- the run ----

void Sequence::Teardown() {
    Note("teardown");
    if (pending_.Active()) Complete();
    for (PixmapState &s : pixmaps_) {
        if (s.mappedOn != -1)
            Expect(kwoOS_GetPixmapInfo(nullptr, s.id, nullptr, nullptr, nullptr, nullptr, nullptr), kwvSTATUS_OK);
        if (s.display >= 0) Expect(kwoOS_DestroyPixmap(displays_[s.display].dpy, s.id), kwvSTATUS_OK);
        s = PixmapState{};
    }
    for (int i = 0; i < kDisplays; ++i)
        if (Open(i)) CloseDisplay(i);
    for (WindowState &w : windows_) kwoOS_DestroyWindow(mover_, w.id);
    XSync(mover_, False);
}

SequenceResult Sequence::Run() {
    XErrorHandler previous = XSetErrorHandler(CountXError);
    xErrors = 0;
    server_.SetComposited(options_.composited);
    setenv("DISPLAY", server_.DisplayName().c_str(), 1);
    const std::size_t descriptors = OpenDescriptors(), liveHandles = orbemu::LiveHandles(),
                      surfaces = orbemu::LiveSurfaces(), wrappers = orbemu::LiveWrappers(), serverPixmaps = server_.LivePixmaps(),
                      serverGCs = server_.LiveGCs(), serverContexts = server_.Contexts().size(),
                      serverDrawables = server_.Drawables().size();
    mover_ = XOpenDisplay(server_.DisplayName().c_str());
    if (!mover_) {
        result_.ok = false;
        result_.failure = "cannot connect to " + server_.DisplayName();
        return result_;
    }
    const struct {
        int x, y, width, height;
    } places[kWindows] = {{10, 10, 100, 60}, {150, 40, 120, 90}, {60, 140, 80, 80}, {0, 0, kScreenWidth, kScreenHeight}};
    stacking_ = {kFullScreen, 0, 1, 2};
    for (int i : stacking_) {
        HALNativeWindowType id = 0;
        kwoOS_CreateWindow(mover_, places[i].x, places[i].y, places[i].width, places[i].height, &id);
        windows_[i] = WindowState{Window(id), places[i].x, places[i].y, places[i].width, places[i].height, true};
        kwoOS_ShowWindow(mover_, id);
    }
    XSync(mover_, False);

    using Call = bool (Sequence::*)();
    struct Weighted {
        Call call;
        int weight;
    };
    const Weighted calls[] = {
        {&Sequence::OpenDisplay, 3},    {&Sequence::CloseDisplay, 1},  {&Sequence::CreateContext, 4},
        {&Sequence::DestroyContext, 2}, {&Sequence::CreateDrawable, 5}, {&Sequence::DestroyDrawable, 2},
        {&Sequence::MakeCurrent, 8},    {&Sequence::Swap, 20},          {&Sequence::GenericSwap, 10},
        {&Sequence::Complete, 6},       {&Sequence::ChangeWindow, 10},  {&Sequence::CreatePixmap, 3},
        {&Sequence::DrawPixmap, 2},     {&Sequence::MapPixmap, 3},      {&Sequence::UnmapPixmap, 3},
        {&Sequence::FreePixmap, 2},
    };
    int total = 0;
    for (const Weighted &c : calls) total += c.weight;
    const auto start = std::chrono::steady_clock::now();
    auto more = [&] {
        if (options_.steps > 0) return result_.steps < options_.steps;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < options_.seconds;
    };
    while (result_.ok && more()) {
        int pick = rng_.Pick(total);
        const Weighted *c = calls;
        while (pick >= c->weight) pick -= c->weight, ++c;
        if (!(this->*(c->call))()) continue;
        ++result_.steps;
        CheckLocks();
        if (xErrors) Fail(std::to_string(xErrors) + " X errors");
    }
    const bool ranClean = result_.ok;
    Teardown();
    if (ranClean) CheckLocks();
    XCloseDisplay(mover_);
    XSetErrorHandler(previous);

    // Everything given back.
    auto same = [&](const char *what, std::size_t before, std::size_t after) {
        if (before != after) Fail(std::string(what) + ": " + std::to_string(before) + " before, " +
                                  std::to_string(after) + " after");
    };
    for (auto &[size, frame] : frames_) {
        kwoSURF_Destroy(frame.render);
        kwoSURF_Destroy(frame.resolve);
    }
    frames_.clear();
    same("HAL node handles", liveHandles, orbemu::LiveHandles());
    same("HAL locked handles", 0, orbemu::LockedHandles());
    // The direct mode keeps its one wrapper for the process, rebuilt at its
    // next frame.
    const std::size_t keptWrapper = orbemu::LiveWrappers() > wrappers ? 1 : 0;
    same("HAL surfaces", surfaces, orbemu::LiveSurfaces() - keptWrapper);
    // The X server learns of a closed connection, and frees what it held,
    // a moment after the client has gone.
    auto settled = [&] {
        return server_.LivePixmaps() == serverPixmaps && server_.LiveGCs() == serverGCs &&
               server_.Contexts().size() == serverContexts && server_.Drawables().size() == serverDrawables &&
               OpenDescriptors() == descriptors;
    };
    for (int wait = 0; wait < 100 && !settled(); ++wait) usleep(20000);
    same("server pixmaps", serverPixmaps, server_.LivePixmaps());
    same("server GCs", serverGCs, server_.LiveGCs());
    same("server DRI contexts", serverContexts, server_.Contexts().size());
    same("server DRI drawables", serverDrawables, server_.Drawables().size());
    same("open descriptors", descriptors, OpenDescriptors());
    return result_;
}

}  // namespace

SequenceResult RunSequence(emux::XServer &server, const SequenceOptions &options) {
    Sequence sequence(server, options);
    return sequence.Run();
}

}  // namespace reliability
