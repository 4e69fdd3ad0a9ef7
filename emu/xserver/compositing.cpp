// The emulated X driver's compositing: video memory put on the screen at a
// zelext flush and a damage report of a composited window, at an exposure
// of it, and for a CopyArea from a pixmap whose pixels live in video
// memory.  Xvfb draws from the node itself (ShmPutImage from the node
// attached as a segment), or, without MIT-SHM, from a PutImage of its
// pixels.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "driver.h"
#include "orb_emu.h"
#include "x_protocol.h"

namespace emux {

// A composited window's pixels, from where they lie in its node: its place
// on the screen as its last DrawableInfo reported it.
std::optional<std::vector<std::uint8_t>> Driver::FlushImage(const std::vector<std::uint8_t> &r, Wire w,
                                                            std::size_t maxRequestBytes, std::uint64_t connection) {
    if (r.size() != 12 || w.U32(&r[4]) >= screens_.size()) return std::nullopt;  // Serve answers it
    std::uint32_t drawable = w.U32(&r[8]);
    auto found = zel_.find(drawable);
    if (found == zel_.end()) return std::nullopt;
    ZelRecord &z = found->second;
    auto rect = WindowOnNode(z);
    if (!rect) return std::nullopt;  // legacy: on the screen already
    auto image = Draw(z, *rect, {drawable, control_.GcFor(z.root, z.depth), w, maxRequestBytes, connection});
    if (image) ++z.info.flushes;
    return image;
}

std::optional<Driver::NodeRect> Driver::WindowOnNode(const ZelRecord &z) const {
    if (!z.window || !z.info.nodeName) return std::nullopt;
    Box place{z.placeX, z.placeY, z.placeX + z.placeWidth, z.placeY + z.placeHeight};
    Box shown = Intersect(place, Box{0, 0, z.width, z.height});
    if (shown.Empty()) return std::nullopt;
    return NodeRect{shown.x1, shown.y1, shown.x2 - shown.x1, shown.y2 - shown.y1, shown.x1 - place.x1,
                    shown.y1 - place.y1};
}

// A compositing server repaints an exposed part of a window from the
// window's own pixels: here from its node, on the control connection (as
// the node is when Xvfb serves the drawing).
void Driver::RepaintExposed(std::uint32_t window, Box area) {
    auto found = zel_.find(window);
    if (found == zel_.end()) return;
    ZelRecord &z = found->second;
    auto whole = WindowOnNode(z);
    if (!whole) return;
    Box part = Intersect(area, Box{whole->dstX, whole->dstY, whole->dstX + whole->width, whole->dstY + whole->height});
    if (part.Empty()) return;
    NodeRect rect{whole->x + part.x1 - whole->dstX, whole->y + part.y1 - whole->dstY, part.x2 - part.x1,
                  part.y2 - part.y1, part.x1, part.y1};
    const Wire native{std::endian::native == std::endian::big};
    auto image = Draw(z, rect, {window, control_.GcFor(z.root, z.depth), native, control_.MaxRequestBytes(), 0});
    if (image) control_.Send(std::move(*image));
}

// A damage report on a composited window is the driver's cue to put the
// window's memory on screen, as a compositing X driver does; it is drawn on
// the client's connection just before the report, so that whoever watches
// the damage sees the new pixels.
bool Driver::Watches(const std::vector<std::uint8_t> &request, Wire) {
    constexpr std::uint8_t kDamageAdd = 4;
    return damageMajor_ && request.size() == 12 && request[0] == damageMajor_ && request[1] == kDamageAdd;
}

std::optional<std::vector<std::uint8_t>> Driver::OtherExtensionRequest(const std::vector<std::uint8_t> &request,
                                                                       Wire wire, std::size_t maxRequestBytes,
                                                                       std::uint64_t connection) {
    std::lock_guard lock(mu_);
    std::uint32_t drawable = wire.U32(&request[4]);
    auto found = zel_.find(drawable);
    if (found == zel_.end()) return std::nullopt;
    ZelRecord &z = found->second;
    auto rect = WindowOnNode(z);
    if (!rect) return std::nullopt;
    return Draw(z, *rect, {drawable, control_.GcFor(z.root, z.depth), wire, maxRequestBytes, connection});
}

// A CopyArea from a pixmap whose pixels live in video memory: the part of
// the source rectangle inside the pixmap, from the node, with the request's
// own graphics context.  A rectangle wholly outside passes as it is.
namespace {
std::optional<Box> Copied(const std::vector<std::uint8_t> &r, Wire w, int width, int height) {
    int sx = std::int16_t(w.U16(&r[16])), sy = std::int16_t(w.U16(&r[18]));
    Box copied = Intersect(Box{sx, sy, sx + w.U16(&r[24]), sy + w.U16(&r[26])}, Box{0, 0, width, height});
    if (copied.Empty()) return std::nullopt;
    return copied;
}
}  // namespace

Driver::NodeRect Driver::CopyRect(const std::vector<std::uint8_t> &r, Wire w, Box copied) {
    int sx = std::int16_t(w.U16(&r[16])), sy = std::int16_t(w.U16(&r[18]));
    int dx = std::int16_t(w.U16(&r[20])), dy = std::int16_t(w.U16(&r[22]));
    return NodeRect{copied.x1, copied.y1, copied.x2 - copied.x1, copied.y2 - copied.y1, dx + copied.x1 - sx,
                    dy + copied.y1 - sy};
}

// On the proxy's thread: a copy from a pixmap whose node Xvfb has as a
// segment is drawn from it at once; one from any other drawable goes on.
ExtensionServer::Decision Driver::Decide(const std::vector<std::uint8_t> &r, Wire w, std::uint64_t connection) {
    using Kind = Decision::Kind;
    std::lock_guard lock(drawMu_);
    auto found = r.size() >= 8 ? pixmapNodes_.find(w.U32(&r[4])) : pixmapNodes_.end();
    if (r[0] == x::kCreatePixmap) return {Kind::Ask, {}};  // its node is made on the driver's thread
    if (r[0] == x::kFreePixmap) {
        if (found != pixmapNodes_.end()) found->second.freed = true;
        return {Kind::Forward, {}};
    }
    if (r[0] != x::kCopyArea || r.size() != 28 || found == pixmapNodes_.end() || found->second.freed)
        return {Kind::Forward, {}};
    PixmapNode &p = found->second;
    if (!p.shape.segment) return {Kind::Ask, {}};  // PutImage of the pixels, read there
    auto copied = Copied(r, w, p.width, p.height);
    if (!copied) return {Kind::Forward, {}};
    auto image = ShmPutImage(p.shape, CopyRect(r, w, *copied), {w.U32(&r[8]), w.U32(&r[12]), w, 0, connection});
    if (!image) return {Kind::Forward, {}};
    p.users.insert(connection);
    return {Kind::Replace, std::move(*image)};
}

std::optional<std::vector<std::uint8_t>> Driver::CopyFromNode(const std::vector<std::uint8_t> &r, Wire w,
                                                              std::size_t maxRequestBytes, std::uint64_t connection) {
    if (r.size() != 28) return std::nullopt;
    auto found = zel_.find(w.U32(&r[4]));
    if (found == zel_.end()) return std::nullopt;
    ZelRecord &z = found->second;
    if (z.window || !z.info.nodeName) return std::nullopt;
    auto copied = Copied(r, w, z.width, z.height);
    if (!copied) return std::nullopt;
    return Draw(z, CopyRect(r, w, *copied), {w.U32(&r[8]), w.U32(&r[12]), w, maxRequestBytes, connection});
}

std::optional<std::vector<std::uint8_t>> Driver::Draw(ZelRecord &z, NodeRect rect, const Drawing &d) {
    if (!d.gc) return std::nullopt;
    if (z.segment) {
        auto image = ShmPutImage(ShapeOf(z), rect, d);
        if (image) z.users.insert(d.connection);
        return image;
    }
    return PutImage(z, rect, d);
}

Driver::NodeShape Driver::ShapeOf(const ZelRecord &z) {
    return {z.depth, z.bytesPerPixel, z.info.stride, z.info.alignedHeight, z.segment};
}

// Xvfb reads the rectangle from the node as it is when it serves the
// request; the node's rows are its image's.
std::optional<std::vector<std::uint8_t>> Driver::ShmPutImage(const NodeShape &n, NodeRect rect,
                                                             const Drawing &d) const {
    constexpr std::uint8_t kShmPutImage = 3;
    auto format = control_.Format(n.depth);
    std::uint32_t bpp = std::uint32_t(n.bytesPerPixel);
    if (!format || format->bitsPerPixel != 8 * n.bytesPerPixel || bpp == 0 || n.stride % bpp != 0 ||
        format->scanlinePad <= 0 || (n.stride * 8) % std::uint32_t(format->scanlinePad) != 0)
        return std::nullopt;
    std::uint32_t totalWidth = n.stride / bpp, totalHeight = n.alignedHeight;
    if (totalWidth > 0xffff || totalHeight > 0xffff) return std::nullopt;
    std::vector<std::uint8_t> out(40);
    out[0] = control_.ShmMajor();
    out[1] = kShmPutImage;
    d.wire.Put16(&out[2], 10);
    d.wire.Put32(&out[4], d.drawable);
    d.wire.Put32(&out[8], d.gc);
    d.wire.Put16(&out[12], std::uint16_t(totalWidth));
    d.wire.Put16(&out[14], std::uint16_t(totalHeight));
    d.wire.Put16(&out[16], std::uint16_t(rect.x));
    d.wire.Put16(&out[18], std::uint16_t(rect.y));
    d.wire.Put16(&out[20], std::uint16_t(rect.width));
    d.wire.Put16(&out[22], std::uint16_t(rect.height));
    d.wire.Put16(&out[24], std::uint16_t(rect.dstX));
    d.wire.Put16(&out[26], std::uint16_t(rect.dstY));
    out[28] = std::uint8_t(n.depth);
    out[29] = x::kZPixmap;
    out[30] = 0;  // no completion event
    d.wire.Put32(&out[32], n.segment);
    d.wire.Put32(&out[36], 0);
    return out;
}

// MIT-SHM's CreatePixmap of the core one `r` (pixmap, drawable, size and
// depth alike), its pixels the segment's from its start.
std::vector<std::uint8_t> Driver::ShmCreatePixmapRequest(const std::vector<std::uint8_t> &r, std::uint32_t segment,
                                                         Wire w) const {
    constexpr std::uint8_t kShmCreatePixmap = 5;
    std::vector<std::uint8_t> out(28);
    out[0] = control_.ShmMajor();
    out[1] = kShmCreatePixmap;
    w.Put16(&out[2], 7);
    std::copy(r.begin() + 4, r.begin() + 16, out.begin() + 4);  // pixmap, drawable, width, height
    out[16] = r[1];                                             // depth
    w.Put32(&out[20], segment);
    w.Put32(&out[24], 0);
    return out;
}

std::vector<std::uint8_t> Driver::ShmDetachRequest(std::uint32_t segment, Wire wire) {
    constexpr std::uint8_t kShmDetach = 2;
    std::vector<std::uint8_t> out(8);
    out[0] = control_.ShmMajor();
    out[1] = kShmDetach;
    wire.Put16(&out[2], 2);
    wire.Put32(&out[4], segment);
    return out;
}

void Driver::MakeNode(std::uint32_t drawable, ZelRecord &z, std::size_t bytes, bool xvfbDraws) {
    z.info.nodeName = orbemu::CreateVideoMemory(bytes);
    z.segment = z.info.nodeName ? control_.AttachShm(orbemu::VideoMemoryFd(z.info.nodeName), xvfbDraws) : 0;
    z.users.clear();
    if (z.window && z.info.nodeName) control_.WatchExposures(drawable);
    // A pixmap Xvfb keeps in its node is copied from by Xvfb itself, as any
    // pixmap is (its NoExpose and GraphicsExpose events too).
    if (z.window || !z.info.nodeName || xvfbDraws) return;
    std::lock_guard lock(drawMu_);
    pixmapNodes_[drawable] = PixmapNode{ShapeOf(z), z.width, z.height, {}, false};
}

// Xvfb may still have drawings from the segment to serve, on every
// connection that drew from it: the detaching follows them all.
void Driver::DropNode(std::uint32_t drawable, ZelRecord &z) {
    if (z.info.nodeName) orbemu::DestroyVideoMemory(z.info.nodeName);
    {
        std::lock_guard lock(drawMu_);
        // A pixmap with a segment is drawn from on the proxy's thread only.
        if (auto p = pixmapNodes_.find(drawable); p != pixmapNodes_.end()) {
            z.users.merge(p->second.users);
            pixmapNodes_.erase(p);
        }
    }
    if (z.segment) detaches_.push_back({z.segment, {z.users.begin(), z.users.end()}});
    z.info.nodeName = 0;
    z.segment = 0;
    z.users.clear();
}

// A ZPixmap PutImage of the node's pixels as they are now, in the
// BIG-REQUESTS form when its length does not fit 16 bits.
std::optional<std::vector<std::uint8_t>> Driver::PutImage(const ZelRecord &z, NodeRect rect, const Drawing &d) {
    const Wire w = d.wire;
    const std::size_t maxRequestBytes = d.maxRequestBytes;
    auto format = control_.Format(z.depth);
    if (!format || format->bitsPerPixel != 8 * z.bytesPerPixel || format->scanlinePad % 8 != 0 ||
        format->scanlinePad == 0)
        return std::nullopt;
    auto node = orbemu::VideoMemoryBytes(z.info.nodeName);
    std::size_t bpp = std::size_t(z.bytesPerPixel), stride = z.info.stride;
    std::size_t rowBytes = std::size_t(rect.width) * bpp, pad = std::size_t(format->scanlinePad) / 8;
    std::size_t imageRow = (rowBytes + pad - 1) / pad * pad;
    if (std::size_t(rect.y + rect.height - 1) * stride + std::size_t(rect.x) * bpp + rowBytes > node.size())
        return std::nullopt;
    std::size_t data = x::Pad4(imageRow * std::size_t(rect.height));
    bool big = 24 + data > std::size_t(0xffff) * 4;
    std::size_t header = big ? 28 : 24, total = header + data;
    if (total > maxRequestBytes) {
        if (!tooLongReported_)
            std::fprintf(stderr, "emulated X server: an image of %zu bytes exceeds the client's request limit; "
                                 "the request goes unchanged\n", total);
        tooLongReported_ = true;
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(total);
    out[0] = x::kPutImage;
    out[1] = x::kZPixmap;
    std::size_t at = 4;
    if (big) {
        w.Put32(&out[4], std::uint32_t(total / 4));  // after a 16-bit length of 0
        at = 8;
    } else {
        w.Put16(&out[2], std::uint16_t(total / 4));
    }
    w.Put32(&out[at], d.drawable);
    w.Put32(&out[at + 4], d.gc);
    w.Put16(&out[at + 8], std::uint16_t(rect.width));
    w.Put16(&out[at + 10], std::uint16_t(rect.height));
    w.Put16(&out[at + 12], std::uint16_t(rect.dstX));
    w.Put16(&out[at + 14], std::uint16_t(rect.dstY));
    out[at + 17] = std::uint8_t(z.depth);  // after a left-pad of 0
    for (int row = 0; row < rect.height; ++row)
        std::memcpy(&out[header + std::size_t(row) * imageRow],
                    node.data() + std::size_t(rect.y + row) * stride + std::size_t(rect.x) * bpp, rowBytes);
    return out;
}

}  // namespace emux
