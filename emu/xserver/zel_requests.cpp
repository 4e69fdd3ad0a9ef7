// The emulated X driver's zelext: one function per request, and where each
// drawable's pixels live.
#include "driver.h"
#include "minor_opcodes.h"
#include "orb_emu.h"
#include "x_protocol.h"

namespace emux {
namespace {

int BytesPerPixel(int depth) { return depth > 16 ? 4 : depth > 8 ? 2 : 1; }
std::uint32_t RoundUp(std::uint32_t v, std::uint32_t a) { return (v + a - 1) / a * a; }

// A physical address as the HAL's GPU sees it.
std::uint32_t PhysicalOf(std::uint32_t gpu) {
    auto s = orbemu::GetSettings();
    return s.hardwareType == kwvHARDWARE_VG ? gpu : gpu + s.baseAddress;
}

}  // namespace

Answer Driver::ServeZel(int minor, const Call &c) {
    std::uint32_t screen = c.U32(4), drawable = c.U32(8);
    if (screen >= screens_.size()) return Answer::Error(x::kBadValue, screen);
    switch (minor) {
    case minor::kZelDrawableFlush: return ZelDrawableFlush(drawable);
    case minor::kZelDrawableInfo: return ZelDrawableInfo(c, drawable);
    case minor::kZelFullScreenInfo: return ZelFullScreenInfo(c, drawable);
    case minor::kZelDrawableSetFlag: return ZelDrawableSetFlag(c, drawable);
    }
    return Answer::Error(x::kBadRequest);
}

Driver::ZelRecord &Driver::ZelOf(std::uint32_t drawable) { return zel_[drawable]; }

// A flush not turned into a PutImage: nothing to show.
Answer Driver::ZelDrawableFlush(std::uint32_t drawable) {
    ++ZelOf(drawable).info.flushes;
    return Answer::None();
}

// Where the drawable's pixels live, and its clip list.  The first report of
// a window watches it, so that its memory is freed when Xvfb destroys it.
Answer Driver::ZelDrawableInfo(const Call &c, std::uint32_t drawable) {
    auto g = KnownPixmap(drawable);
    if (!g) g = GeometryOf(drawable);
    if (!g) return Answer::Error(x::kBadDrawable, drawable);
    ZelRecord &z = ZelOf(drawable);
    if (g->isWindow && !z.window) control_.WatchDestroy(drawable);
    z.window = g->isWindow;
    z.root = g->root;
    z.depth = g->depth;
    z.placeX = g->x, z.placeY = g->y, z.placeWidth = g->width, z.placeHeight = g->height;
    if (!g->isWindow || composited_)
        PlaceInOwnMemory(drawable, z, *g);
    else
        PlaceInFramebuffer(drawable, z, *g);
    auto rects = g->isWindow ? ClipRects(drawable, *g) : std::vector<drm_clip_rect_t>{};
    ReplyBuilder b(c.wire, 44);
    b.U16(8, std::uint16_t(g->x))
        .U16(10, std::uint16_t(g->y))
        .U16(12, std::uint16_t(g->width))
        .U16(14, std::uint16_t(g->height))
        .U32(16, std::uint32_t(rects.size()))
        .U16(20, std::uint16_t(g->x))
        .U16(22, std::uint16_t(g->y))
        .U32(24, z.info.alignedWidth)
        .U32(28, z.info.alignedHeight)
        .U32(32, z.info.stride)
        .U32(36, z.info.nodeName)
        .U32(40, z.info.phyAddress);
    for (const auto &r : rects) b.Data16(r.x1).Data16(r.y1).Data16(r.x2).Data16(r.y2);
    return Answer::Reply(b.Finish());
}

// A pixmap keeps its size and depth as long as its id lives: once its
// memory is placed, it is not asked for again (its record goes with it).
std::optional<DrawableGeometry> Driver::KnownPixmap(std::uint32_t drawable) const {
    auto found = zel_.find(drawable);
    if (found == zel_.end()) return std::nullopt;
    const ZelRecord &z = found->second;
    if (z.window || !z.info.nodeName) return std::nullopt;
    return DrawableGeometry{false, z.depth, 0, 0, z.placeWidth, z.placeHeight, false, z.root};
}

// A legacy window has no node: its pixels are the framebuffer's, whose row
// length and address are reported instead.
void Driver::PlaceInFramebuffer(std::uint32_t drawable, ZelRecord &z, const DrawableGeometry &g) {
    DropNode(drawable, z);
    z.width = z.height = z.bytesPerPixel = 0;
    int screen = control_.ScreenOfRoot(g.root);
    DriScreen fb = screen >= 0 && screen < int(screens_.size()) ? screens_[screen] : DriScreen{};
    z.info.nodeName = 0;
    z.info.stride = fb.framebufferStride;
    z.info.alignedWidth = fb.framebufferStride / std::uint32_t(BytesPerPixel(g.depth));
    z.info.alignedHeight = screen >= 0 && screen < int(config_.size()) ? std::uint32_t(config_[screen].height) : 0;
    z.info.phyAddress = fb.framebufferHandle;
}

// A pixmap has video memory of its own, made anew when its size or depth
// changes, with rows padded beyond its aligned width, so that a client that
// takes width x bytes per pixel for the stride shows its mistake.  A
// composited window has a buffer of the screen's size in which its pixels
// lie at its place on the screen (clip rectangles address it in screen
// coordinates).
void Driver::PlaceInOwnMemory(std::uint32_t drawable, ZelRecord &z, const DrawableGeometry &g) {
    int width = g.width, height = g.height, bpp = BytesPerPixel(g.depth);
    if (g.isWindow) {
        int screen = control_.ScreenOfRoot(g.root);
        if (screen >= 0 && screen < int(config_.size())) width = config_[screen].width, height = config_[screen].height;
    }
    if (z.info.nodeName && z.width == width && z.height == height && z.bytesPerPixel == bpp) return;
    DropNode(drawable, z);
    z.width = width, z.height = height, z.bytesPerPixel = bpp;
    z.info.alignedWidth = RoundUp(std::uint32_t(width), 16);
    z.info.alignedHeight = RoundUp(std::uint32_t(height), 4);
    z.info.stride = (z.info.alignedWidth + (g.isWindow ? 0 : 16)) * std::uint32_t(bpp);
    MakeNode(drawable, z, std::size_t(z.info.stride) * z.info.alignedHeight);
    z.info.phyAddress = z.info.nodeName ? PhysicalOf(orbemu::VideoMemoryGpuAddress(z.info.nodeName)) : 0;
}

Answer Driver::ZelFullScreenInfo(const Call &c, std::uint32_t drawable) {
    auto found = zel_.find(drawable);
    bool covered = found != zel_.end() && found->second.info.fullscreenCovered;
    return Answer::Reply(ReplyBuilder(c.wire).U32(8, covered).Finish());
}

Answer Driver::ZelDrawableSetFlag(const Call &c, std::uint32_t drawable) {
    ZelOf(drawable).info.flags |= c.U32(12);
    return Answer::None();
}

}  // namespace emux
