/*
 * Cuts a rectangle into disjoint rectangles covering what a set of holes leaves, ordered top to
 * bottom, then left to right, with intersection and shifting as helpers.
 */
#include "region.h"

#include <algorithm>
#include <utility>

namespace emux {

// Boxes that lie apart give a result whose edges cross, so test Empty() before using it.
Box Intersect(const Box &a, const Box &b) {
    return {std::max(a.x1, b.x1), std::max(a.y1, b.y1), std::min(a.x2, b.x2), std::min(a.y2, b.y2)};
}

Box Offset(const Box &b, int dx, int dy) { return {b.x1 + dx, b.y1 + dy, b.x2 + dx, b.y2 + dy}; }

std::vector<Box> Subtract(const Box &base, const std::vector<Box> &holes) {
    if (base.Empty()) return {};
    std::vector<Box> cutting;
    for (const Box &h : holes)
        if (Box i = Intersect(base, h); !i.Empty()) cutting.push_back(i);

    // Every hole edge starts a band, so a hole covers a band whole or not at all.
    std::vector<int> ys = {base.y1, base.y2};
    for (const Box &h : cutting) ys.insert(ys.end(), {h.y1, h.y2});
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());

    std::vector<Box> out;
    std::vector<std::pair<int, int>> previous;  // spans of the band just emitted
    std::size_t previousStart = 0;               // its first rectangle in `out`
    int previousEnd = base.y1;
    for (std::size_t b = 0; b + 1 < ys.size(); ++b) {
        int top = ys[b], bottom = ys[b + 1];
        std::vector<std::pair<int, int>> spans = {{base.x1, base.x2}};
        for (const Box &h : cutting) {
            if (h.y1 > top || h.y2 < bottom) continue;
            std::vector<std::pair<int, int>> left;
            for (auto [a, z] : spans) {
                if (h.x2 <= a || h.x1 >= z) {
                    left.emplace_back(a, z);
                    continue;
                }
                // Span 0 to 10 with a hole from 3 to 5 leaves 0 to 3 and 5 to 10; a hole reaching
                // past an end leaves nothing there.
                if (a < h.x1) left.emplace_back(a, h.x1);
                if (h.x2 < z) left.emplace_back(h.x2, z);
            }
            spans = std::move(left);
        }
        if (spans.empty()) {
            previous.clear();
            continue;
        }
        // The rectangles from previousStart on are the last band's, so equal spans directly below
        // just stretch them: in a base 10 wide, holes at x 3 to 5 with y 2 to 4 and 4 to 6 leave
        // two rectangles beside them, not four.
        if (spans == previous && previousEnd == top) {
            for (std::size_t i = previousStart; i < out.size(); ++i) out[i].y2 = bottom;
        } else {
            previousStart = out.size();
            for (auto [a, z] : spans) out.push_back({a, top, z, bottom});
            previous = std::move(spans);
        }
        previousEnd = bottom;
    }
    return out;
}

}  // namespace emux
