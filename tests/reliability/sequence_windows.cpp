// The second X client of the random call sequences: it owns the windows
// and maps, unmaps, raises, moves and resizes them; the full-screen one it
// also moves off the screen's origin, makes larger than the screen,
// destroys, and makes anew.
#include <algorithm>
#include <sstream>

#include "sequence.h"

namespace reliability {

Coverage Sequence::Covering() const {
    Coverage c(kScreenWidth, kScreenHeight);
    for (int i : stacking_)
        if (windows_[i].mapped) c.Place(i, windows_[i].Place());
    return c;
}

// Mapped, at the screen's origin, of its size, and nothing above it: the
// one case in which a frame may go onto the on-screen render target.
bool Sequence::ShowsOverWholeScreen(int window) const {
    const WindowState &w = windows_[window];
    return w.alive && w.mapped && w.x == 0 && w.y == 0 && w.width == kScreenWidth && w.height == kScreenHeight &&
           Covering().ShowsWhole(window, w.Place());
}

// Each drawable of the window may notice the new size at any of its next
// swaps (whose frame shows cut to the window), and its back buffers may be
// rebuilt at that size.
void Sequence::Resized(int i) {
    const WindowState &w = windows_[i];
    for (auto &display : drawables_) {
        DrawableState &d = display[i];
        d.slotWidth = std::min(d.slotWidth, w.width), d.slotHeight = std::min(d.slotHeight, w.height);
    }
}

// A new window, mapped, at the top.
void Sequence::MakeWindow(int i, const Area &place) {
    const Coverage before = Covering();
    HALNativeWindowType id = 0;
    kwoOS_CreateWindow(mover_, place.x, place.y, place.width, place.height, &id);
    kwoOS_ShowWindow(mover_, id);
    windows_[i] = WindowState{Window(id), place.x, place.y, place.width, place.height, true, true};
    stacking_.push_back(i);
    if (options_.composited) expected_.NewNode(i);
    expected_.Rearranged(before, Covering(), i, true);
    XSync(mover_, False);
}

void Sequence::DestroyWindow(int i) {
    const Coverage before = Covering();
    WindowState &w = windows_[i];
    kwoOS_DestroyWindow(mover_, w.id);
    destroyed_.insert(w.id);
    w.alive = w.mapped = false;
    stacking_.erase(std::find(stacking_.begin(), stacking_.end(), i));
    expected_.DropNode(i);
    expected_.Rearranged(before, Covering(), i, true);
    XSync(mover_, False);
}

bool Sequence::ChangeWindow() {
    const int i = rng_.Pick(kWindows);
    WindowState &w = windows_[i];
    std::ostringstream s;
    if (!w.alive) {
        s << "make window " << i << " anew, of the screen's size";
        Note(s.str());
        MakeWindow(i, Area{0, 0, kScreenWidth, kScreenHeight});
        CheckScreen();
        return true;
    }
    const Coverage before = Covering();
    bool contentsLost = true;
    switch (rng_.Pick(i == kFullScreen ? 5 : 4)) {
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
        contentsLost = false;  // what showed of it still does
        break;
    case 2:
        // The full-screen window goes back to the origin half of the time.
        if (i == kFullScreen && rng_.Percent(50))
            w.x = w.y = 0;
        else
            w.x = rng_.Between(-40, kScreenWidth - 20), w.y = rng_.Between(-30, kScreenHeight - 20);
        s << "move window " << i << " to " << w.x << "," << w.y;
        Note(s.str());
        XMoveWindow(mover_, w.id, w.x, w.y);
        break;
    case 3: {
        // Placed and sized anew in one request: a half of the screen, as a
        // tiling manager places windows, or, for the full-screen window, the
        // whole screen again.
        const int pick = rng_.Pick(10);
        const int tile = i == kFullScreen ? (pick < 3 ? 4 : pick < 7 ? pick - 3 : -1) : (pick < 2 ? rng_.Pick(4) : -1);
        if (tile >= 0) {
            const Area places[5] = {{0, 0, kScreenWidth / 2, kScreenHeight},
                                    {kScreenWidth / 2, 0, kScreenWidth / 2, kScreenHeight},
                                    {0, 0, kScreenWidth, kScreenHeight / 2},
                                    {0, kScreenHeight / 2, kScreenWidth, kScreenHeight / 2},
                                    {0, 0, kScreenWidth, kScreenHeight}};
            const Area &place = places[tile];
            w.x = place.x, w.y = place.y, w.width = place.width, w.height = place.height;
            s << "place window " << i << " at " << w.x << "," << w.y << ", " << w.width << "x" << w.height;
            Note(s.str());
            XMoveResizeWindow(mover_, w.id, w.x, w.y, unsigned(w.width), unsigned(w.height));
            Resized(i);
            break;
        }
        if (i != kFullScreen) {
            w.width = rng_.Between(16, 200), w.height = rng_.Between(8, 150);
        } else if (rng_.Percent(50)) {  // larger than the screen
            w.width = rng_.Between(kScreenWidth + 1, 420), w.height = rng_.Between(kScreenHeight + 1, 320);
        } else {
            w.width = rng_.Between(100, 360), w.height = rng_.Between(80, 280);
        }
        s << "resize window " << i << " to " << w.width << "x" << w.height;
        Note(s.str());
        XResizeWindow(mover_, w.id, unsigned(w.width), unsigned(w.height));
        Resized(i);
        break;
    }
    default:
        s << "destroy window " << i;
        Note(s.str());
        DestroyWindow(i);
        CheckScreen();
        return true;
    }
    expected_.Rearranged(before, Covering(), i, contentsLost);
    XSync(mover_, False);
    CheckScreen();
    return true;
}

}  // namespace reliability
