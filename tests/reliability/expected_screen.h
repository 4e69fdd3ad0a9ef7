// What the screen of the random call sequences must show, as the emulated
// platform puts pixels there: a legacy window's frames go straight into
// the framebuffer where the window shows; a composited window's go into its
// video memory (a buffer of the screen's size, the window's pixels at its
// place), which the X server puts where the window shows at each flush and
// damage report; a generic swap's copy puts the frame where the window
// shows; the on-screen render target is the whole screen.  The windows have
// no background: a window that is mapped, raised, moved or resized shows
// what the design leaves open until its next frame, while the desktop comes
// back wherever it shows again.
#pragma once

#include <map>

#include "screen_picture.h"

namespace reliability {

class ExpectedScreen {
public:
    ExpectedScreen() = default;
    // `desktop`: the root window's background, as read.
    explicit ExpectedScreen(const Picture &desktop) : screen_(desktop), desktop_(desktop) {}

    const Picture &Screen() const { return screen_; }
    // The windows were rearranged from `before` to `after`: pixels where
    // the desktop shows again are the desktop's; where a window shows that
    // did not show there before, or anywhere `changed` shows when its
    // contents are lost (it was mapped, moved or resized), they are open.
    void Rearranged(const Coverage &before, const Coverage &after, int changed, bool contentsLost);
    // Video memory of a composited window: made black when the window is,
    // gone with it.
    void NewNode(int window) { nodes_[window] = Picture(screen_.Width(), screen_.Height(), 0); }
    void DropNode(int window) { nodes_.erase(window); }

    // `colour` (or kAnyColour) where `window` shows inside `area` (screen
    // coordinates): a frame written into the framebuffer, or copied by the
    // X server.
    void Draw(const Coverage &c, int window, const Area &area, std::uint32_t colour);
    // The same into the window's video memory, and that memory put where the
    // window shows.
    void IntoNode(const Coverage &c, int window, const Area &area, std::uint32_t colour);
    void NodeOnScreen(const Coverage &c, int window);
    // The on-screen render target: `area` of the screen, whatever shows there.
    void Fill(const Area &area, std::uint32_t colour);

    // Either of two outcomes: pixels where they differ are open.
    void Merge(const ExpectedScreen &other);

private:
    template <class Each>
    void ForEachShown(const Coverage &c, int window, const Area &area, Each each);

    Picture screen_, desktop_;
    std::map<int, Picture> nodes_;  // by window index
};

}  // namespace reliability
