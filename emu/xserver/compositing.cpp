// The emulated X driver's compositing: video memory put on the screen as
// PutImage requests, at a zelext flush and a damage report of a composited
// window, and for a CopyArea from a pixmap whose pixels live in video
// memory.
#include <cstdio>
#include <cstring>

#include "driver.h"
#include "orb_emu.h"
#include "x_protocol.h"

namespace emux {

// A composited window's pixels, from where they lie in its node: its place
// on the screen as its last DrawableInfo reported it.
std::optional<std::vector<std::uint8_t>> Driver::FlushImage(const std::vector<std::uint8_t> &r, Wire w,
                                                            std::size_t maxRequestBytes) {
    if (r.size() != 12 || w.U32(&r[4]) >= screens_.size()) return std::nullopt;  // Serve answers it
    std::uint32_t drawable = w.U32(&r[8]);
    auto found = zel_.find(drawable);
    if (found == zel_.end()) return std::nullopt;
    ZelRecord &z = found->second;
    auto rect = WindowOnNode(z);
    if (!rect) return std::nullopt;  // legacy: on the screen already
    auto image = PutImage(z, drawable, control_.GcFor(z.root, z.depth), *rect, w, maxRequestBytes);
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

// A damage report on a composited window is the driver's cue to put the
// window's memory on screen, as a compositing X driver does; it is drawn
// before the report reaches Xvfb, so that whoever watches the damage sees
// the new pixels.
void Driver::OtherExtensionRequest(const std::vector<std::uint8_t> &request, Wire wire) {
    constexpr std::uint8_t kDamageAdd = 4;
    std::lock_guard lock(mu_);
    if (request.size() != 12 || request[1] != kDamageAdd) return;
    if (damageMajor_ < 0) damageMajor_ = control_.MajorOpcode("DAMAGE");
    if (damageMajor_ == 0 || request[0] != damageMajor_) return;
    std::uint32_t drawable = wire.U32(&request[4]);
    auto found = zel_.find(drawable);
    if (found == zel_.end()) return;
    const ZelRecord &z = found->second;
    auto rect = WindowOnNode(z);
    std::uint32_t gc = rect ? control_.GcFor(z.root, z.depth) : 0;
    // The image as the control connection sends it: its own byte order.
    auto image = gc ? PutImage(z, drawable, gc, *rect, Wire{}, SIZE_MAX) : std::nullopt;
    if (!image) return;
    std::size_t header = (*image)[2] == 0 && (*image)[3] == 0 ? 28 : 24;
    control_.PutImageAndWait(drawable, gc, z.depth, rect->width, rect->height, rect->dstX, rect->dstY,
                             image->data() + header, image->size() - header);
}

// A CopyArea from a pixmap whose pixels live in video memory: the part of
// the source rectangle inside the pixmap, from the node, with the request's
// own graphics context.  A rectangle wholly outside passes as it is.
std::optional<std::vector<std::uint8_t>> Driver::CopyFromNode(const std::vector<std::uint8_t> &r, Wire w,
                                                              std::size_t maxRequestBytes) {
    if (r.size() != 28) return std::nullopt;
    auto found = zel_.find(w.U32(&r[4]));
    if (found == zel_.end()) return std::nullopt;
    const ZelRecord &z = found->second;
    if (z.window || !z.info.nodeName) return std::nullopt;
    int sx = std::int16_t(w.U16(&r[16])), sy = std::int16_t(w.U16(&r[18]));
    int dx = std::int16_t(w.U16(&r[20])), dy = std::int16_t(w.U16(&r[22]));
    int width = w.U16(&r[24]), height = w.U16(&r[26]);
    Box copied = Intersect(Box{sx, sy, sx + width, sy + height}, Box{0, 0, z.width, z.height});
    if (copied.Empty()) return std::nullopt;
    NodeRect rect{copied.x1, copied.y1, copied.x2 - copied.x1, copied.y2 - copied.y1, dx + copied.x1 - sx,
                  dy + copied.y1 - sy};
    return PutImage(z, w.U32(&r[8]), w.U32(&r[12]), rect, w, maxRequestBytes);
}

// A ZPixmap PutImage of the node's pixels as they are now, in the
// BIG-REQUESTS form when its length does not fit 16 bits.
std::optional<std::vector<std::uint8_t>> Driver::PutImage(const ZelRecord &z, std::uint32_t drawable,
                                                          std::uint32_t gc, NodeRect rect, Wire w,
                                                          std::size_t maxRequestBytes) {
    auto format = control_.Format(z.depth);
    if (!gc || !format || format->bitsPerPixel != 8 * z.bytesPerPixel || format->scanlinePad % 8 != 0 ||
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
    w.Put32(&out[at], drawable);
    w.Put32(&out[at + 4], gc);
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
