// The model behind the random call sequences, shared by its files: the
// calls on displays, contexts, drawables and pixmaps (sequence_model.cpp),
// the swaps and what each may leave on the screen (sequence_present.cpp),
// and the second X client that changes the windows (sequence_windows.cpp).
//
// It plays the EGL library (which registers, binds, presents and resizes
// its surfaces) and the application (which opens and closes displays and
// makes pixmaps), while a second X client moves, resizes, restacks, maps,
// unmaps, destroys and makes windows.  It mirrors what the backend's records
// must hold, so that it knows the status every call may answer; after every
// call it checks that no lock is held but a pending generic swap's, and
// after every swap, completion and window change, that the whole screen
// shows what one of the outcomes the call may have would leave there.
#pragma once

#include <X11/Xlib.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "expected_screen.h"
#include "kw_hal_user_dri.h"
#include "random.h"
#include "sequence_model.h"

namespace reliability {

constexpr int kDisplays = 2, kWindows = 4, kContexts = 3, kPixmaps = 3;
constexpr int kScreenWidth = 320, kScreenHeight = 240;
constexpr int kFullScreen = kWindows - 1;  // the window made of the screen's size

struct WindowState {
    Window id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    bool mapped = false;
    bool alive = false;  // made and not destroyed
    Area Place() const { return Area{x, y, width, height}; }
};

// What the EGL library knows of a display: whether its on-screen render
// target exists.  Built by a make-current of a window of the screen's size
// and place, dropped by any other make-current and any context's
// destruction; unknown after a make-current on a destroyed window, whose
// record keeps the size of its last refresh.
enum class RenderTarget { kNone, kBuilt, kUnknown };

struct DisplayState {
    Display *dpy = nullptr;
    __DRIDisplay *local = nullptr;
    RenderTarget renderTarget = RenderTarget::kNone;
};

// What the backend's records must say: a context's drawablePriv, a
// drawable's contextPriv, and the EGL library's view of each surface.
struct ContextState {
    int display = -1;  // -1: not registered
    int window = -1;   // the drawable it was last made current on
};
struct DrawableState {
    bool registered = false;
    Window id = 0;  // its window, which may since have been destroyed
    int context = -1;
    int eglWidth = 0, eglHeight = 0;  // the size the EGL library renders at
    bool sixteenBit = false;  // R5G6B5 render and resolve targets
    // No larger than the generic swap's back buffers: the size the EGL
    // library last gave them, cut to every size the window had since (a
    // refresh rebuilds them at the window's size).
    int slotWidth = 0, slotHeight = 0;
};
struct PixmapState {
    int display = -1;  // the connection that made it; -1: none (freed, or never made)
    Pixmap id = 0;
    int width = 0, height = 0;
    int mappedOn = -1;  // the display it was mapped on; -1: not mapped; -2: that display was closed
};
struct Pending {
    int display = -1, window = -1, context = -1;
    // Whether the frame went to a back buffer, whose copy into the window
    // leaves at the completion: `width` x `height` of `colour`, of which
    // the back buffer surely holds `heldWidth` x `heldHeight`.
    bool copy = false;
    int width = 0, height = 0, heldWidth = 0, heldHeight = 0;
    std::uint32_t colour = 0;
    bool Active() const { return display >= 0; }
};

// One way a call may end: its status and what the screen then shows.
struct Outcome {
    kweSTATUS status;
    const char *how;
    ExpectedScreen screen;
};

class Sequence {
public:
    Sequence(emux::XServer &server, const SequenceOptions &options);
    ~Sequence();
    SequenceResult Run();

private:
    struct Frame {
        kwoSURF render, resolve;
        void *bits;
    };

    // ---- checks ----
    void Fail(const std::string &what);
    void Expect(kweSTATUS got, kweSTATUS want);
    void Note(const std::string &call);
    void CheckLocks();
    // The call answered `status`: it must be one of the outcomes', and the
    // screen must show that outcome's picture (or, when several fit, what
    // they have in common, which becomes what is expected from now on).
    // The index of the first outcome that fits; -1 when none does.
    int Settle(kweSTATUS status, const std::vector<Outcome> &outcomes);
    void CheckScreen() { Settle(kwvSTATUS_OK, {Outcome{kwvSTATUS_OK, "unchanged", expected_}}); }
    std::string Describe(int x, int y) const;  // whose pixel it is
    void Sync();

    // ---- the platform ----
    bool Open(int i) const { return displays_[i].local != nullptr; }
    DrawableState &Surface(int display, int window) { return drawables_[display][window]; }
    Window IdOf(int display, int window) const {
        const DrawableState &d = drawables_[display][window];
        return d.registered ? d.id : windows_[window].id;
    }
    bool Bound(int display, int window) const;
    // The drawable's window still lives (it may have been destroyed, and
    // another made in its place).
    bool Alive(int display, int window) const;
    Coverage Covering() const;
    bool ShowsOverWholeScreen(int window) const;
    std::pair<int, int> PickDrawable();
    std::tuple<int, int, int> PickBinding();
    Frame &FrameOf(int width, int height, bool sixteenBit, std::uint32_t colour);
    std::uint32_t NextColour() { return (++frameCount_ * 0x9e3779u) & 0xffffffu; }

    // ---- the calls ----
    struct Presenting {
        int display, window;
        bool bound;
        int width, height;
        bool sixteenBit;
        std::uint32_t colour;  // as the screen shows it
    };
    std::optional<Presenting> NextPresent(const char *what);
    std::vector<Outcome> SwapOutcomes(const Presenting &p);
    std::vector<Outcome> GenericOutcomes(const Presenting &p);
    // The pending generic swap is completed (by its completion, or by a call
    // that completes it first): its copy, if any, lands.
    void Completed(kweSTATUS status);
    void CheckSizeHandedBack(const Presenting &p, kwtUINT width, kwtUINT height);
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
    void MakeWindow(int i, const Area &place);
    void DestroyWindow(int i);
    void Resized(int i);

    emux::XServer &server_;
    const SequenceOptions options_;
    Rng rng_;
    SequenceResult result_;
    std::string call_;
    Display *mover_ = nullptr;  // the second X client: owns and changes the windows
    std::unique_ptr<ScreenReader> reader_;
    std::vector<std::uint32_t> seen_;  // the screen as last read
    ExpectedScreen expected_;
    WindowState windows_[kWindows];
    std::vector<int> stacking_;  // window indices, bottom first
    std::set<XID> destroyed_;    // windows the second client destroyed
    DisplayState displays_[kDisplays];
    ContextState contexts_[kContexts];
    DrawableState drawables_[kDisplays][kWindows];
    PixmapState pixmaps_[kPixmaps];
    Pending pending_;
    std::map<std::tuple<int, int, bool>, Frame> frames_;
    std::uint32_t frameCount_ = 0;
};

}  // namespace reliability
