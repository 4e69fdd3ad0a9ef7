// Rectangles and the difference of one rectangle and a set of others, as
// disjoint rectangles in bands: sorted by y, then by x, each band holding the
// rectangles of one vertical extent, and vertically adjacent bands of the
// same horizontal spans merged (the form an X server keeps its regions in).
#pragma once

#include <vector>

namespace emux {

// [x1, x2) x [y1, y2)
struct Box {
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    bool Empty() const { return x1 >= x2 || y1 >= y2; }
    friend bool operator==(const Box &, const Box &) = default;
};

Box Intersect(const Box &a, const Box &b);
Box Offset(const Box &b, int dx, int dy);

// `base` minus the union of `holes`.
std::vector<Box> Subtract(const Box &base, const std::vector<Box> &holes);

}  // namespace emux
