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
    if (z.window || !z.info.nodeName || !z.root) return std::nullopt;  // no root: not yet asked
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

// A pixmap of a depth the GPU renders (stored in 16 or 32 bits) has its
// pixels in video memory from its creation, as a board's X driver places
// them: Xvfb makes it over the node (MIT-SHM's CreatePixmap, in the
// request's place), so that all Xvfb draws into it lands in the node and
// every request that reads it (GetImage, CopyArea, CopyPlane, a picture of
// it) reads the node.  Its rows are as Xvfb lays out a pixmap of its width.
// Without MIT-SHM 1.2, or without a node, Xvfb keeps the pixels, and the
// pixmap gets a node of its own at its first DrawableInfo.
std::optional<std::vector<std::uint8_t>> Driver::PixmapOnNode(const std::vector<std::uint8_t> &r, Wire w,
                                                              std::uint64_t connection) {
    constexpr std::size_t kMostNodeBytes = std::size_t(256) << 20;
    if (r.size() != 16 || !pixmapsInVideoMemory_ || !control_.ShmMajor()) return std::nullopt;
    const std::uint32_t pixmap = w.U32(&r[4]);
    const int width = w.U16(&r[12]), height = w.U16(&r[14]), depth = r[1];
    const auto format = control_.Format(depth);
    if (!format || (format->bitsPerPixel != 16 && format->bitsPerPixel != 32) || format->scanlinePad < 8 ||
        format->scanlinePad % 8 != 0 || width == 0 || height == 0 || zel_.count(pixmap))
        return std::nullopt;  // Xvfb answers it (BadValue, BadIDChoice ...)
    const std::uint32_t stride = RoundUp(std::uint32_t(width) * std::uint32_t(format->bitsPerPixel / 8),
                                         std::uint32_t(format->scanlinePad / 8));
    const std::uint32_t alignedHeight = RoundUp(std::uint32_t(height), 4);
    const std::size_t bytes = std::size_t(stride) * alignedHeight;
    if (bytes > kMostNodeBytes) return std::nullopt;
    ZelRecord &z = zel_[pixmap];
    z.depth = depth;
    z.placeWidth = z.width = width, z.placeHeight = z.height = height;
    z.bytesPerPixel = format->bitsPerPixel / 8;
    z.info.alignedWidth = RoundUp(std::uint32_t(width), 16);
    z.info.alignedHeight = alignedHeight;
    z.info.stride = stride;
    MakeNode(pixmap, z, bytes, true);
    if (!z.segment) {
        ForgetZel(pixmap);
        return std::nullopt;
    }
    // The segment is named on the client's connection: its detaching, on
    // the control connection, follows (a FreePixmap right after would
    // otherwise detach it before Xvfb made the pixmap).
    z.users.insert(connection);
    z.info.phyAddress = PhysicalOf(orbemu::VideoMemoryGpuAddress(z.info.nodeName));
    return ShmCreatePixmapRequest(r, z.segment, w);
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
