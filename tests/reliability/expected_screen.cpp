/*
 * Keeps a pixel-by-pixel model of the screen as windows are rearranged and drawn, with kAnyColour
 * where the outcome is open. Window drawing is limited to the pixels the caller's Coverage gives
 * that window, so the coverage passed must match the current stacking. Rearranged leaves the node
 * pictures alone; a later NodeOnScreen copies their pixels back over the open ones.
 */
#include "expected_screen.h"

#include <algorithm>

namespace reliability {

template <class Each>
void ExpectedScreen::ForEachShown(const Coverage &c, int window, const Area &area, Each each) {
    // Clipped to the screen: x -50 with width 200 visits columns 0 to 149, and an area wholly
    // outside visits none.
    const int x1 = std::max(area.x, 0), y1 = std::max(area.y, 0);
    const int x2 = std::min(area.x + area.width, screen_.Width()), y2 = std::min(area.y + area.height, screen_.Height());
    for (int y = y1; y < y2; ++y)
        for (int x = x1; x < x2; ++x)
            if (c.At(x, y) == window) each(x, y);
}

void ExpectedScreen::Rearranged(const Coverage &before, const Coverage &after, int changed, bool contentsLost) {
    for (int y = 0; y < screen_.Height(); ++y)
        for (int x = 0; x < screen_.Width(); ++x) {
            const int was = before.At(x, y), is = after.At(x, y);
            if (is == kDesktop) {
                // A pixel that was desktop before keeps its value, so what Fill put there
                // survives.
                if (was != kDesktop) screen_.At(x, y) = desktop_.At(x, y);
            } else if (was != is || (is == changed && contentsLost)) {
                screen_.At(x, y) = kAnyColour;
            }
        }
}

void ExpectedScreen::Draw(const Coverage &c, int window, const Area &area, std::uint32_t colour) {
    ForEachShown(c, window, area, [&](int x, int y) { screen_.At(x, y) = colour; });
}

void ExpectedScreen::IntoNode(const Coverage &c, int window, const Area &area, std::uint32_t colour) {
    auto node = nodes_.find(window);
    if (node == nodes_.end()) return;
    ForEachShown(c, window, area, [&](int x, int y) { node->second.At(x, y) = colour; });
    // Copies the whole node, not just `area`, so open pixels elsewhere in the window become known
    // too.
    NodeOnScreen(c, window);
}

void ExpectedScreen::NodeOnScreen(const Coverage &c, int window) {
    auto node = nodes_.find(window);
    if (node == nodes_.end()) return;
    ForEachShown(c, window, Area{0, 0, screen_.Width(), screen_.Height()},
                 [&](int x, int y) { screen_.At(x, y) = node->second.At(x, y); });
}

void ExpectedScreen::Fill(const Area &area, std::uint32_t colour) {
    for (int y = std::max(area.y, 0); y < std::min(area.y + area.height, screen_.Height()); ++y)
        for (int x = std::max(area.x, 0); x < std::min(area.x + area.width, screen_.Width()); ++x)
            screen_.At(x, y) = colour;
}

void ExpectedScreen::Merge(const ExpectedScreen &other) {
    screen_.Merge(other.screen_);
    // A node missing from `other` stays as it is.
    for (auto &[window, node] : nodes_)
        if (auto o = other.nodes_.find(window); o != other.nodes_.end()) node.Merge(o->second);
}

}  // namespace reliability
