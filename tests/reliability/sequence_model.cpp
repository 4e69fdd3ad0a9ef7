// The calls of the random call sequences on displays, contexts, drawables
// and pixmaps, the checks after every call, and the run itself.
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "orb_emu.h"
#include "process_facts.h"
#include "sequence.h"

namespace reliability {
namespace {

// Plays one random run and judges it. Run records what is live in the process and the X server,
// then keeps drawing weighted calls; a call method returns false, having called nothing, when the
// model says the step does not apply. Otherwise it makes the real call, compares the status with
// the model's prediction and brings the model up to date. Locks and X errors are checked after
// each step that ran. A failure is recorded rather than thrown, so the teardown still runs, and
// the live counts are compared at the end.
constexpr kwtUINT kHeld = 0x80000000u;

// X errors since the last step, but those about windows the second client
// destroyed: the X server's answer to requests on a window that is gone.
struct XErrors {
    // Xlib's error handler is a plain function with no user pointer, so what it gathers has to be
    // static. Run clears it at the start and after each step.
    static inline int count = 0;
    static inline std::vector<XID> resources;
    // Returning lets the process go on, where Xlib's default handler would exit. The resource id
    // is kept so that Run can tell errors on destroyed windows from the rest.
    static int Record(Display *, XErrorEvent *e) {
        ++count;
        resources.push_back(e->resourceid);
        return 0;
    }
};

// A distinct non-null key for each context index: context 2 is 0x1002. Create, make-current and
// destroy must all pass the same key.
kwtPOINTER ContextKey(int c) { return reinterpret_cast<kwtPOINTER>(std::uintptr_t(0x1000 + c)); }

}  // namespace

Sequence::Sequence(emux::XServer &server, const SequenceOptions &options)
    : server_(server), options_(options), rng_(options.seed) {}

// Destroys frames still in the map. Run empties the map itself before it counts live surfaces, so
// no surface is destroyed twice.
Sequence::~Sequence() {
    for (auto &[size, frame] : frames_) {
        kwoSURF_Destroy(frame.render);
        kwoSURF_Destroy(frame.resolve);
    }
}

// Keeps the first failure; later ones, often its consequences, are dropped. The step is the number
// of calls finished so far: a wrong status in the very first call reports step 0, a lock check
// failing right after it reports step 1.
void Sequence::Fail(const std::string &what) {
    if (!result_.ok) return;
    result_.ok = false;
    std::ostringstream s;
    s << "seed " << options_.seed << ", step " << result_.steps << " (" << call_ << "): " << what;
    result_.failure = s.str();
}

// Does not leave the caller: the rest of the call still runs and updates the model, and Run's loop
// stops before drawing another.
void Sequence::Expect(kweSTATUS got, kweSTATUS want) {
    if (got != want) Fail("status " + std::to_string(got) + ", expected " + std::to_string(want));
}

// Has to come before the call it names, since Fail puts this text into its message.
void Sequence::Note(const std::string &call) {
    call_ = call;
    if (options_.verbose) std::printf("%5d %s\n", result_.steps, call.c_str());
}

// Waits until the X server has handled everything sent on the second client's connection and on
// each open display, which also delivers their errors. False keeps queued events.
void Sequence::Sync() {
    XSync(mover_, False);
    for (const DisplayState &d : displays_)
        if (d.dpy) XSync(d.dpy, False);
}

// Both locks must be held exactly while a generic swap is pending. The first test relies on
// trylock failing even when this same thread holds drmMutex, so that mutex must not be a recursive
// one; when it was free it is released at once.
void Sequence::CheckLocks() {
    if (pthread_mutex_trylock(&drmMutex) == 0) {
        pthread_mutex_unlock(&drmMutex);
        if (pending_.Active()) Fail("drmMutex free with a generic swap pending");
    } else if (!pending_.Active()) {
        Fail("drmMutex held with no generic swap pending");
    }
    for (const DisplayState &d : displays_) {
        if (!d.local) continue;
        // Other processes can change this word at any moment, hence the atomic load.
        const kwtUINT word = __atomic_load_n(&d.local->pSAREA->lock.lock, __ATOMIC_SEQ_CST);
        // The two top bits are flags, the rest is the holder's context number: 0x80000005 means
        // held, by context 5.
        const kwtUINT holder = word & ~(kHeld | 0x40000000u);
        // The X server may hold the lock for a moment; only ours matter.
        bool ours = false;
        // The lock is shared, so the holder may be a context of either display; the stacks of both
        // are searched.
        for (const DisplayState &e : displays_)
            for (__DRIcontextPriv *c = e.local ? e.local->contextStack : nullptr; c; c = c->next)
                ours |= c->hHWContext == holder;
        // A matching number is not enough; the held bit must be set as well.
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

// In 85 of 100 draws takes a drawable with a current context, if there is one; otherwise any of
// the 2 x 4 pairs, which may be closed, unregistered or unbound, so that refusals are exercised
// too.
std::pair<int, int> Sequence::PickDrawable() {
    std::vector<std::pair<int, int>> bound;
    for (int i = 0; i < kDisplays; ++i)
        for (int w = 0; w < kWindows; ++w)
            if (Open(i) && Bound(i, w)) bound.emplace_back(i, w);
    if (!bound.empty() && rng_.Percent(85)) return bound[std::size_t(rng_.Pick(int(bound.size())))];
    return {rng_.Pick(kDisplays), rng_.Pick(kWindows)};
}

// Picks the context first, then mostly a registered drawable on that context's own display, so
// that the make-current can succeed. The fallback draws display and window freely and may pair a
// context with a foreign display.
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

// The link must hold from both ends. When context 0 moves from window 1 to window 2, drawable 1
// still names context 0, but the context now names window 2, so drawable 1 no longer counts as
// bound.
bool Sequence::Bound(int display, int window) const {
    const DrawableState &d = drawables_[display][window];
    return d.registered && d.context >= 0 && contexts_[d.context].window == window &&
           contexts_[d.context].display == display;
}

// Comparing ids matters because an index can be given a new window: a drawable registered for the
// old one keeps the old id and is not alive, though the index is in use.
bool Sequence::Alive(int display, int window) const {
    const WindowState &w = windows_[window];
    return w.alive && w.id == IdOf(display, window);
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
    // Open(i) tests this field, so from here on the other calls may pick the display.
    d.local = DisplayOf(local);
    d.renderTarget = RenderTarget::kNone;
    if (!d.local || !DRIConnectionComplete(d.local)) Fail("no complete DRI connection");
    return true;
}

// Shared by the random call and Teardown. No generic swap may be pending, since nothing here
// settles one in the model: the random call declines in that case and Teardown completes the swap
// first.
void Sequence::CloseDisplay(int i) {
    DisplayState &d = displays_[i];
    // The EGL library's teardown order: drawables and contexts first.
    for (int w = 0; w < kWindows; ++w)
        if (drawables_[i][w].registered) {
            Expect(kwoOS_DestroyDrawable(d.local, drawables_[i][w].id), kwvSTATUS_OK);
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
        // A pixmap made and mapped on this display becomes display -1, mappedOn -2 and keeps its
        // id for the later unmap. One that was not mapped is reset, which frees its index for
        // CreatePixmap.
        if (p.display == i) p.display = -1;
        if (p.mappedOn == i) p.mappedOn = -2;
        if (p.display < 0 && p.mappedOn == -1) p = PixmapState{};
    }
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
    // Counts the closes made as random steps; those of Teardown go through the other overload and
    // are left out.
    ++result_.displayCycles;
    return true;
}

bool Sequence::CreateContext() {
    const int c = rng_.Pick(kContexts), i = rng_.Pick(kDisplays);
    if (contexts_[c].display >= 0 || !Open(i)) return false;
    Note("create context " + std::to_string(c) + " on display " + std::to_string(i));
    Expect(kwoOS_CreateContext(displays_[i].local, ContextKey(c)), kwvSTATUS_OK);
    // Registered on this display but current on no drawable until MakeCurrent sets the window.
    contexts_[c] = ContextState{i, -1};
    return true;
}

bool Sequence::DestroyContext() {
    const int c = rng_.Pick(kContexts);
    const int i = contexts_[c].display;
    if (i < 0) return false;
    Note("destroy context " + std::to_string(c));
    // A generic swap still pending (with this context or another) is
    // completed first: its copy lands.
    const kweSTATUS status = kwoOS_DestroyContext(displays_[i].local, ContextKey(c));
    // Tested without comparing contexts, unlike DestroyDrawable, which settles a swap pending on
    // its own drawable and leaves others pending.
    if (pending_.Active()) Completed(status);
    Expect(status, kwvSTATUS_OK);
    displays_[i].renderTarget = RenderTarget::kNone;
    // A context is made current on drawables of its own display alone, so no other display's
    // records can name it. Clearing these keeps them from pointing at a later context with the
    // same index.
    for (DrawableState &d : drawables_[i])
        if (d.context == c) d.context = -1;
    contexts_[c] = ContextState{};
    return true;
}

bool Sequence::CreateDrawable() {
    const int i = rng_.Pick(kDisplays), w = rng_.Pick(kWindows);
    if (!Open(i) || Surface(i, w).registered || !windows_[w].alive) return false;
    const bool sixteenBit = rng_.Percent(25);
    Note("create drawable " + std::to_string(w) + " on display " + std::to_string(i) +
         (sixteenBit ? ", 16-bit" : ""));
    Expect(kwoOS_CreateDrawable(displays_[i].local, windows_[w].id), kwvSTATUS_OK);
    const WindowState &win = windows_[w];
    // Not current on any context; the rendering size and the back buffer size both start at the
    // window's size. The 16-bit choice is not passed to the call above, it lives in the model.
    Surface(i, w) = DrawableState{true, windows_[w].id, -1, win.width, win.height, sixteenBit, win.width, win.height};
    return true;
}

bool Sequence::DestroyDrawable() {
    const int i = rng_.Pick(kDisplays), w = rng_.Pick(kWindows);
    // Registered implies that the display is open, because closing a display resets its drawables.
    // The window itself may be gone, so the recorded id is used below.
    if (!Surface(i, w).registered) return false;
    Note("destroy drawable " + std::to_string(w) + " on display " + std::to_string(i));
    const kweSTATUS status = kwoOS_DestroyDrawable(displays_[i].local, Surface(i, w).id);
    if (pending_.display == i && pending_.window == w) Completed(status);  // its copy lands first
    Expect(status, kwvSTATUS_OK);
    for (ContextState &c : contexts_)
        if (c.display == i && c.window == w) c.window = -1;
    Surface(i, w) = DrawableState{};
    return true;
}

bool Sequence::MakeCurrent() {
    const auto [i, w, c] = PickBinding();
    if (!Open(i)) return false;
    Note("make context " + std::to_string(c) + " current on drawable " + std::to_string(w) + " of display " +
         std::to_string(i));
    // Both the context and the drawable must be registered on this very display. Otherwise the
    // call must answer out of resources, and the model stays as it was.
    const bool known = contexts_[c].display == i && Surface(i, w).registered;
    Expect(kwoOS_MakeCurrent(displays_[i].local, IdOf(i, w), IdOf(i, w), ContextKey(c), nullptr),
           known ? kwvSTATUS_OK : kwvSTATUS_OUT_OF_RESOURCES);
    if (known) {
        contexts_[c].window = w;
        Surface(i, w).context = c;
        // The drawable is refreshed when its window changed: its record has
        // the window's size and place, but a destroyed window's keeps those
        // of its last refresh.
        const WindowState &win = windows_[w];
        // Liveness is tested first because `win` may describe a newer window under the same index.
        // A live window at 0,0 of 320x240 gives kBuilt; the same window moved to 1,0 gives kNone.
        displays_[i].renderTarget = !Alive(i, w) ? RenderTarget::kUnknown
                                    : win.x == 0 && win.y == 0 && win.width == kScreenWidth &&
                                            win.height == kScreenHeight
                                        ? RenderTarget::kBuilt
                                        : RenderTarget::kNone;
    }
    return true;
}

// The EGL library renders at the size a swap hands back: its surface
// follows the window, rebuilding the back buffers.  A surface whose window
// is gone keeps its size.
void Sequence::AdoptSize(int display, int window, kwtUINT width, kwtUINT height) {
    DrawableState &d = Surface(display, window);
    // An unchanged size needs no resize call.
    if ((int(width) == d.eglWidth && int(height) == d.eglHeight) || !Alive(display, window)) return;
    d.eglWidth = int(width), d.eglHeight = int(height);
    // The resize rebuilds the back buffers at the new size, so any earlier cut to a smaller window
    // size no longer applies.
    d.slotWidth = d.eglWidth, d.slotHeight = d.eglHeight;
    Expect(kwoOS_ResizeWindow(displays_[display].local, d.id, width, height), kwvSTATUS_OK);
}

// ---- pixmaps ----

bool Sequence::CreatePixmap() {
    const int p = rng_.Pick(kPixmaps), i = rng_.Pick(kDisplays);
    PixmapState &s = pixmaps_[p];
    // The index is free once the pixmap is neither made nor mapped. One whose connection closed
    // while it was mapped still blocks it until UnmapPixmap has run.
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
    // Random 24-bit colours make a shifted row or a wrong stride show up; the top byte is left
    // zero for the comparison below.
    for (std::size_t k = 0; k < image.size(); ++k) image[k] = std::uint32_t(rng_.Next()) & 0xffffff;
    Expect(kwoOS_DrawPixmap(dpy, s.id, 0, 0, s.width, s.height, s.width, s.height, 32, image.data()), kwvSTATUS_OK);
    Expect(kwoOS_CopyPixmapBits(dpy, s.id, kwtUINT(s.width), kwtUINT(s.height), s.width * 4, kwvSURF_A8R8G8B8,
                                back.data()),
           kwvSTATUS_OK);
    // The top byte read back is ignored: 0xff123456 matches 0x123456. The index reported is row *
    // width + column, so 70 in a pixmap 64 wide is column 6 of row 1.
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
    // Each pixel takes four bytes, so a pixmap 10 wide needs a stride of at least 40.
    if (!bits || stride < s.width * 4) Fail("no mapping handed out");
    // Mapping again is allowed but is neither counted nor recorded a second time; a single unmap
    // ends it in the model.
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
    // Asking for no stride and no bits is what unmaps; MapPixmap makes the same call with both.
    Expect(kwoOS_GetPixmapInfo(dpy, s.id, nullptr, nullptr, nullptr, nullptr, nullptr), kwvSTATUS_OK);
    s.mappedOn = -1;
    // The connection that made the pixmap is already closed, so the mapping was the last thing
    // left of it.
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
    // Order matters: the pending swap is completed before any display closes, pixmaps are unmapped
    // before they are destroyed and while their connection is still open, and the windows go after
    // the drawables registered on them. It runs after a failed run as well.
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
    for (WindowState &w : windows_)
        if (w.alive) kwoOS_DestroyWindow(mover_, w.id);
    XSync(mover_, False);
}

SequenceResult Sequence::Run() {
    XErrorHandler previous = XSetErrorHandler(XErrors::Record);
    XErrors::count = 0;
    XErrors::resources.clear();
    server_.SetComposited(options_.composited);
    // OpenDisplay names no server, so the environment has to point at the emulated one.
    setenv("DISPLAY", server_.DisplayName().c_str(), 1);
    // Taken before the second client and the reader connect, so both must be closed again before
    // the counts are compared.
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
    reader_ = std::make_unique<ScreenReader>(server_.XvfbDisplayName());
    // Must come before any window is made, as this image becomes the expected background; it has
    // to hold 320 x 240 = 76800 pixels. A failure does not return here: the second client is
    // already connected, so the run skips its calls and goes through the teardown.
    if (!reader_->ReadDesktop(mover_, &seen_) || seen_.size() != std::size_t(kScreenWidth) * kScreenHeight) {
        result_.ok = false;
        result_.failure = "cannot read the screen of " + server_.XvfbDisplayName();
    }
    Picture desktop(kScreenWidth, kScreenHeight, 0);
    for (int y = 0; y < kScreenHeight && result_.ok; ++y)
        for (int x = 0; x < kScreenWidth; ++x) desktop.At(x, y) = seen_[std::size_t(y) * kScreenWidth + x];
    expected_ = ExpectedScreen(desktop);
    const Area places[kWindows] = {{10, 10, 100, 60}, {150, 40, 120, 90}, {60, 140, 80, 80},
                                   {0, 0, kScreenWidth, kScreenHeight}};
    // X puts a new window above its siblings, so the screen-sized one is made first; made last, it
    // would cover the other three.
    for (int i : {kFullScreen, 0, 1, 2}) MakeWindow(i, places[i]);

    using Call = bool (Sequence::*)();
    struct Weighted {
        Call call;
        int weight;
    };
    // The weights sum to 84, so a draw is a swap 20 times in 84. Opening and creating outweigh
    // closing and destroying, which keeps enough objects around for the swaps.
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
        // Tested before the clock, so a run that reaches its step limit is not marked as cut by
        // time.
        if (options_.steps > 0 && result_.steps >= options_.steps) return false;
        result_.cutByTime = options_.seconds > 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= options_.seconds;
        return !result_.cutByTime;
    };
    while (result_.ok && more()) {
        // Walks the table by weight: a pick of 5 passes OpenDisplay (3, leaving 2) and
        // CloseDisplay (1, leaving 1), then stops at CreateContext, since 1 is below 4.
        int pick = rng_.Pick(total);
        const Weighted *c = calls;
        while (pick >= c->weight) pick -= c->weight, ++c;
        // A call that did not apply is no step: it is not counted or checked, and another is
        // drawn.
        if (!(this->*(c->call))()) continue;
        ++result_.steps;
        CheckLocks();
        // Errors whose resource is a window the second client destroyed are allowed for; a single
        // one beyond those fails the step.
        const auto expected = std::count_if(XErrors::resources.begin(), XErrors::resources.end(),
                                            [&](XID id) { return destroyed_.count(id) > 0; });
        if (XErrors::count > expected)
            Fail(std::to_string(XErrors::count - expected) + " X errors (on no destroyed window)");
        XErrors::count = 0;
        XErrors::resources.clear();
    }
    // Saved because the teardown can fail too. After a failed run the locks may no longer match
    // the model, so they are not checked again. With all displays closed, that last check comes
    // down to drmMutex.
    const bool ranClean = result_.ok;
    Teardown();
    if (ranClean) CheckLocks();
    XCloseDisplay(mover_);
    reader_.reset();
    XSetErrorHandler(previous);

    // Everything given back.
    auto same = [&](const char *what, std::size_t before, std::size_t after) {
        if (before != after) Fail(std::string(what) + ": " + std::to_string(before) + " before, " +
                                  std::to_string(after) + " after");
    };
    // The frames belong to the run itself and would otherwise count as surfaces left over.
    // Clearing the map keeps the destructor from destroying them again.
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
    // Polls every 20 ms for at most 100 rounds, about 2 seconds. If the counts still differ then,
    // the comparisons below name the first one that does.
    for (int wait = 0; wait < 100 && !settled(); ++wait) usleep(20000);
    same("server pixmaps", serverPixmaps, server_.LivePixmaps());
    same("server GCs", serverGCs, server_.LiveGCs());
    same("server DRI contexts", serverContexts, server_.Contexts().size());
    same("server DRI drawables", serverDrawables, server_.Drawables().size());
    same("open descriptors", descriptors, OpenDescriptors());
    return result_;
}

// Each run gets a Sequence of its own, so the model, the random numbers and the result start
// afresh.
SequenceResult RunSequence(emux::XServer &server, const SequenceOptions &options) {
    Sequence sequence(server, options);
    return sequence.Run();
}

}  // namespace reliability
