// The emulated X driver's clip lists: what shows of a viewable window, and
// the stamps that move when that changes.
#include <algorithm>

#include "driver.h"

namespace emux {
namespace {

bool SameRects(const std::vector<drm_clip_rect_t> &a, const std::vector<drm_clip_rect_t> &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const drm_clip_rect_t &p, const drm_clip_rect_t &q) {
        return p.x1 == q.x1 && p.y1 == q.y1 && p.x2 == q.x2 && p.y2 == q.y2;
    });
}

}  // namespace

// The clip list a client is told, the one set for the drawable if any; the
// stamp of a DRI drawable now stands for it.
std::vector<drm_clip_rect_t> Driver::ClipRects(std::uint32_t drawable, const DrawableGeometry &g) {
    if (auto o = clipOverrides_.find(drawable); o != clipOverrides_.end()) return o->second;
    auto rects = VisibleRects(drawable, g);
    if (auto d = drawables_.find(drawable); d != drawables_.end()) d->second.clips = rects;
    return rects;
}

// The visible part of a viewable window, as the server clips its drawing:
// its inside, within its ancestors' and the screen and its own shapes, less
// every mapped window drawn over it, as banded rectangles.
std::vector<drm_clip_rect_t> Driver::VisibleRects(std::uint32_t drawable, const DrawableGeometry &g) {
    int screen = control_.ScreenOfRoot(g.root);
    if (!g.isWindow || !g.viewable || screen < 0 || screen >= int(config_.size())) return {};
    auto layout = LayoutOf(drawable);
    if (!layout) return {};
    Box visible = Intersect(layout->bounds, Box{0, 0, config_[screen].width, config_[screen].height});
    std::vector<Box> hidden = layout->above;
    hidden.insert(hidden.end(), layout->outsideShape.begin(), layout->outsideShape.end());
    std::vector<drm_clip_rect_t> out;
    for (const Box &b : Subtract(visible, hidden))
        out.push_back({std::uint16_t(b.x1), std::uint16_t(b.y1), std::uint16_t(b.x2), std::uint16_t(b.y2)});
    return out;
}

// What the driver learned of a DRI drawable's window holds until Xvfb
// reports a change of the window, its children or its ancestors' children
// (every DRI drawable is followed so): any event empties it.
std::optional<DrawableGeometry> Driver::GeometryOf(std::uint32_t drawable) {
    if (auto kept = geometries_.find(drawable); kept != geometries_.end()) return kept->second;
    auto g = control_.Query(drawable);
    if (g && drawables_.count(drawable)) geometries_[drawable] = *g;
    return g;
}

std::optional<WindowLayout> Driver::LayoutOf(std::uint32_t window) {
    if (auto kept = layouts_.find(window); kept != layouts_.end()) return kept->second;
    auto layout = control_.Layout(window);
    if (layout && drawables_.count(window)) layouts_[window] = *layout;
    return layout;
}

void Driver::ForgetLearned() {
    geometries_.clear();
    layouts_.clear();
}

// Something among some window's children changed: every DRI drawable whose
// clip list is no longer the one its stamp stands for gets a new stamp.
void Driver::RecheckClips() {
    for (auto &[id, d] : drawables_) {
        if (clipOverrides_.count(id)) continue;
        auto g = GeometryOf(id);
        auto clips = g ? VisibleRects(id, *g) : std::vector<drm_clip_rect_t>{};
        if (SameRects(clips, d.clips)) continue;
        d.clips = std::move(clips);
        BumpLocked(id);
    }
}

}  // namespace emux
