#include "driver.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "emu_drm.h"
#include "orb_emu.h"

namespace emux {
namespace {

// X errors.
constexpr std::uint8_t kBadRequest = 1, kBadValue = 2, kBadWindow = 3, kBadDrawable = 9, kBadAlloc = 11,
                       kBadLength = 16;

constexpr int kDrawableFlush = 2;
constexpr std::uint8_t kPutImage = 72, kZPixmap = 2;

constexpr std::size_t kDrawableTableEntries = 256;
constexpr std::size_t kDrawableTableOffset = 128;

int Index(Extension e) { return e == Extension::Dri ? 0 : 1; }

// Exact request sizes in bytes, by minor opcode.
std::optional<std::size_t> DriRequestSize(int minor) {
    static constexpr std::size_t sizes[] = {4, 8, 8, 8, 8, 16, 12, 12, 12, 12, 8, 12};
    if (minor < 0 || minor >= int(std::size(sizes))) return std::nullopt;
    return sizes[minor];
}

std::optional<std::size_t> ZelRequestSize(int minor) {
    switch (minor) {
    case 2: case 3: case 4: return 12;  // DrawableFlush, DrawableInfo, FULLScreenInfo
    case 11: return 16;                  // DrawableSetFlag
    }
    return std::nullopt;
}

int BytesPerPixel(int depth) { return depth > 16 ? 4 : depth > 8 ? 2 : 1; }
std::uint32_t RoundUp(std::uint32_t v, std::uint32_t a) { return (v + a - 1) / a * a; }
std::size_t Pad4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

bool SameRects(const std::vector<drm_clip_rect_t> &a, const std::vector<drm_clip_rect_t> &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const drm_clip_rect_t &p, const drm_clip_rect_t &q) {
        return p.x1 == q.x1 && p.y1 == q.y1 && p.x2 == q.x2 && p.y2 == q.y2;
    });
}

// A physical address as the HAL's GPU sees it.
std::uint32_t PhysicalOf(std::uint32_t gpu) {
    auto s = orbemu::GetSettings();
    return s.hardwareType == kwvHARDWARE_VG ? gpu : gpu + s.baseAddress;
}

}  // namespace

Driver::Driver(Control &control, std::vector<ScreenConfig> screens)
    : control_(control), config_(std::move(screens)) {
    // Opcodes, event and error bases that none of Xvfb's extensions use.
    auto used = control_.Used();
    int major = 200;
    for (auto &codes : codes_) {
        while (used.majors.count(major)) ++major;
        codes.major = std::uint8_t(major++);
    }
    int event = used.events.empty() ? 64 : *used.events.rbegin() + 16;
    int error = std::max(200, used.errors.empty() ? 0 : *used.errors.rbegin() + 16);
    codes_[0].firstEvent = codes_[1].firstEvent = std::uint8_t(std::min(event, 127));
    codes_[0].firstError = std::uint8_t(error);      // XFree86-DRI: three errors
    codes_[1].firstError = std::uint8_t(error + 3);  // zelext: none of its own
}

std::optional<Extension> Driver::Offered(const std::string &name) {
    std::lock_guard lock(mu_);
    for (Extension e : {Extension::Dri, Extension::Zelext})
        if (name == ExtensionName(e) && available_[Index(e)]) return e;
    return std::nullopt;
}

std::optional<Extension> Driver::ByOpcode(std::uint8_t major) {
    std::lock_guard lock(mu_);
    for (Extension e : {Extension::Dri, Extension::Zelext})
        if (major == codes_[Index(e)].major && available_[Index(e)]) return e;
    return std::nullopt;
}

ExtensionCodes Driver::Codes(Extension e) { return codes_[Index(e)]; }

void Driver::Received(Extension e, const std::vector<std::uint8_t> &request, std::uint64_t sequence) {
    std::lock_guard lock(mu_);
    log_.push_back({e, request.size() > 1 ? request[1] : -1, sequence, request});
}

std::optional<std::vector<std::uint8_t>> Driver::Replace(Extension e, const std::vector<std::uint8_t> &request, Wire wire,
                                                         std::size_t maxRequestBytes) {
    std::lock_guard lock(mu_);
    if (e != Extension::Zelext || request.size() < 2 || request[1] != kDrawableFlush) return std::nullopt;
    // A scripted answer or a stamp to move waits for the request's turn.
    auto key = std::make_pair(Index(e), int(kDrawableFlush));
    auto script = scripts_.find(key);
    auto bumps = stampBumps_.find(key);
    if ((script != scripts_.end() && !script->second.empty()) || (bumps != stampBumps_.end() && !bumps->second.empty()))
        return std::nullopt;
    auto image = FlushImage(request, wire, maxRequestBytes);
    FollowEvents();
    return image;
}

Answer Driver::Serve(Extension e, const std::vector<std::uint8_t> &request, Wire wire, std::uint64_t) {
    std::lock_guard lock(mu_);
    int minor = request.size() > 1 ? request[1] : -1;
    auto size = e == Extension::Dri ? DriRequestSize(minor) : ZelRequestSize(minor);
    if (!size) return Answer::Error(kBadRequest);
    if (request.size() != *size) return Answer::Error(kBadLength);
    auto &bumps = stampBumps_[{Index(e), minor}];
    if (!bumps.empty()) {
        BumpLocked(bumps.front());
        bumps.pop_front();
    }
    auto &script = scripts_[{Index(e), minor}];
    if (!script.empty()) {
        ScriptedAnswer s = std::move(script.front());
        script.pop_front();
        return s.kind == ScriptedAnswer::Kind::Error ? Answer::Error(s.errorCode) : Answer::Reply(std::move(s.bytes));
    }
    Answer a = e == Extension::Dri ? ServeDri(minor, request, wire) : ServeZel(minor, request, wire);
    FollowEvents();
    return a;
}

Answer Driver::ServeDri(int minor, const std::vector<std::uint8_t> &r, Wire w) {
    auto field = [&](std::size_t off) { return w.U32(&r[off]); };
    if (minor == 0)  // QueryVersion
        return Answer::Reply(ReplyBuilder(w).U16(8, 4).U16(10, 1).U32(12, 0).Finish());
    std::uint32_t screen = field(4);
    if (screen >= screens_.size()) return Answer::Error(kBadValue, screen);
    const DriScreen &s = screens_[screen];
    switch (minor) {
    case 1:  // QueryDirectRenderingCapable
        return Answer::Reply(ReplyBuilder(w).U8(8, s.directRenderingCapable).Finish());
    case 2:  // OpenConnection
        return Answer::Reply(ReplyBuilder(w)
                                 .U32(8, s.sareaHandle)
                                 .U32(12, 0)
                                 .U32(16, std::uint32_t(s.busId.size()))
                                 .Data(s.busId.data(), s.busId.size())
                                 .Finish());
    case 3:  // CloseConnection
        return Answer::None();
    case 4:  // GetClientDriverName
        return Answer::Reply(ReplyBuilder(w)
                                 .U32(8, s.ddxMajor)
                                 .U32(12, s.ddxMinor)
                                 .U32(16, s.ddxPatch)
                                 .U32(20, std::uint32_t(s.clientDriverName.size()))
                                 .Data(s.clientDriverName.data(), s.clientDriverName.size())
                                 .Finish());
    case 5: {  // CreateContext
        std::uint32_t id = field(12);
        if (contexts_.count(id)) return Answer::Error(kBadValue, id);
        DriContext c{id, int(screen), field(8), nextHwContext_++};
        contexts_[id] = c;
        return Answer::Reply(ReplyBuilder(w).U32(8, c.hwContext).Finish());
    }
    case 6: {  // DestroyContext
        std::uint32_t id = field(8);
        if (!contexts_.erase(id)) return Answer::Error(kBadValue, id);
        return Answer::None();
    }
    case 7: {  // CreateDrawable
        std::uint32_t id = field(8);
        auto found = drawables_.find(id);
        if (found != drawables_.end()) {
            ++found->second.refs;
            return Answer::Reply(ReplyBuilder(w).U32(8, found->second.dri.hwDrawable).Finish());
        }
        auto g = control_.Query(id);
        if (!g || !g->isWindow) return Answer::Error(kBadWindow, id);
        std::vector<bool> taken(kDrawableTableEntries);
        for (const auto &[_, d] : drawables_) taken[d.dri.tableIndex] = true;
        auto free = std::find(taken.begin(), taken.end(), false);
        if (free == taken.end()) return Answer::Error(kBadAlloc, id);
        DrawableRecord d{{id, int(screen), nextHwDrawable_++, std::uint32_t(free - taken.begin()), 1},
                         1,
                         VisibleRects(id, *g)};
        drawables_[id] = d;
        WriteStamp(d.dri);
        control_.Follow(id);
        return Answer::Reply(ReplyBuilder(w).U32(8, d.dri.hwDrawable).Finish());
    }
    case 8: {  // DestroyDrawable
        std::uint32_t id = field(8);
        auto found = drawables_.find(id);
        if (found == drawables_.end()) return Answer::Error(kBadValue, id);
        if (--found->second.refs == 0) drawables_.erase(found);
        return Answer::None();
    }
    case 9: {  // GetDrawableInfo
        std::uint32_t id = field(8);
        auto found = drawables_.find(id);
        if (found == drawables_.end()) return Answer::Error(kBadValue, id);
        auto g = control_.Query(id);
        if (!g) return Answer::Error(kBadWindow, id);
        auto rects = ClipRects(id, *g);
        ReplyBuilder b(w, 36);
        b.U32(8, found->second.dri.tableIndex)
            .U32(12, found->second.dri.stamp)
            .U16(16, std::uint16_t(g->x))
            .U16(18, std::uint16_t(g->y))
            .U16(20, std::uint16_t(g->width))
            .U16(22, std::uint16_t(g->height))
            .U32(24, std::uint32_t(rects.size()))
            .U16(28, std::uint16_t(g->x))
            .U16(30, std::uint16_t(g->y))
            .U32(32, 0);
        for (const auto &c : rects) b.Data16(c.x1).Data16(c.y1).Data16(c.x2).Data16(c.y2);
        return Answer::Reply(b.Finish());
    }
    case 10:  // GetDeviceInfo
        return Answer::Reply(ReplyBuilder(w)
                                 .U32(8, s.framebufferHandle)
                                 .U32(12, 0)
                                 .U32(16, s.framebufferOrigin)
                                 .U32(20, s.framebufferSize)
                                 .U32(24, s.framebufferStride)
                                 .U32(28, std::uint32_t(s.devPrivate.size()))
                                 .Data(s.devPrivate.data(), s.devPrivate.size())
                                 .Finish());
    case 11:  // AuthConnection
        return Answer::Reply(ReplyBuilder(w).U32(8, emudrm::Authenticate(field(8)) ? 1 : 0).Finish());
    }
    return Answer::Error(kBadRequest);
}

Answer Driver::ServeZel(int minor, const std::vector<std::uint8_t> &r, Wire w) {
    std::uint32_t screen = w.U32(&r[4]), drawable = w.U32(&r[8]);
    if (screen >= screens_.size()) return Answer::Error(kBadValue, screen);
    switch (minor) {
    case kDrawableFlush:  // not turned into a PutImage: nothing to show
        ++zel_[drawable].info.flushes;
        return Answer::None();
    case 3:  // DrawableInfo
        return DrawableInfoReply(drawable, w);
    case 4: {  // FULLScreenInfo
        auto found = zel_.find(drawable);
        bool covered = found != zel_.end() && found->second.info.fullscreenCovered;
        return Answer::Reply(ReplyBuilder(w).U32(8, covered).Finish());
    }
    case 11:  // DrawableSetFlag
        zel_[drawable].info.flags |= w.U32(&r[12]);
        return Answer::None();
    }
    return Answer::Error(kBadRequest);
}

// Where the drawable's pixels live.  A pixmap has video memory of its own,
// made anew when its size or depth changes, with rows padded beyond its
// aligned width, so that a client that takes width x bytes per pixel for
// the stride shows its mistake.  A composited window has a buffer of the
// screen's size in which its pixels lie at its place on the screen (clip
// rectangles address it in screen coordinates).  A legacy window has no
// node: its pixels are the framebuffer's, whose row length and address are
// reported instead.
Answer Driver::DrawableInfoReply(std::uint32_t drawable, Wire w) {
    auto g = control_.Query(drawable);
    if (!g) return Answer::Error(kBadDrawable, drawable);
    ZelRecord &z = zel_[drawable];
    int bpp = BytesPerPixel(g->depth);
    bool ownMemory = !g->isWindow || composited_;
    z.window = g->isWindow;
    z.root = g->root;
    z.depth = g->depth;
    z.gone = false;
    z.placeX = g->x, z.placeY = g->y, z.placeWidth = g->width, z.placeHeight = g->height;
    if (!ownMemory) {
        if (z.info.nodeName) orbemu::DestroyVideoMemory(z.info.nodeName);
        z.width = z.height = z.bytesPerPixel = 0;
        int screen = control_.ScreenOfRoot(g->root);
        DriScreen fb = screen >= 0 && screen < int(screens_.size()) ? screens_[screen] : DriScreen{};
        z.info.nodeName = 0;
        z.info.stride = fb.framebufferStride;
        z.info.alignedWidth = fb.framebufferStride / std::uint32_t(bpp);
        z.info.alignedHeight = screen >= 0 && screen < int(config_.size()) ? std::uint32_t(config_[screen].height) : 0;
        z.info.phyAddress = fb.framebufferHandle;
    } else {
        int width = g->width, height = g->height;
        if (g->isWindow) {
            int screen = control_.ScreenOfRoot(g->root);
            if (screen >= 0 && screen < int(config_.size())) width = config_[screen].width, height = config_[screen].height;
        }
        if (!z.info.nodeName || z.width != width || z.height != height || z.bytesPerPixel != bpp) {
            if (z.info.nodeName) orbemu::DestroyVideoMemory(z.info.nodeName);
            z.width = width, z.height = height, z.bytesPerPixel = bpp;
            z.info.alignedWidth = RoundUp(std::uint32_t(width), 16);
            z.info.alignedHeight = RoundUp(std::uint32_t(height), 4);
            z.info.stride = (z.info.alignedWidth + (g->isWindow ? 0 : 16)) * std::uint32_t(bpp);
            z.info.nodeName = orbemu::CreateVideoMemory(std::size_t(z.info.stride) * z.info.alignedHeight);
            z.info.phyAddress = z.info.nodeName ? PhysicalOf(orbemu::VideoMemoryGpuAddress(z.info.nodeName)) : 0;
        }
    }
    auto rects = g->isWindow ? ClipRects(drawable, *g) : std::vector<drm_clip_rect_t>{};
    ReplyBuilder b(w, 44);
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
    for (const auto &c : rects) b.Data16(c.x1).Data16(c.y1).Data16(c.x2).Data16(c.y2);
    return Answer::Reply(b.Finish());
}

// The clip list a client is told, the one set for the drawable if any; the
// stamp of a DRI drawable now stands for it.
std::vector<drm_clip_rect_t> Driver::ClipRects(std::uint32_t drawable, const DrawableGeometry &g) {
    if (auto o = clipOverrides_.find(drawable); o != clipOverrides_.end()) return o->second;
    auto rects = VisibleRects(drawable, g);
    if (auto d = drawables_.find(drawable); d != drawables_.end()) d->second.clips = rects;
    return rects;
}

// The visible part of a viewable window, as the server clips its drawing:
// its inside, within its ancestors' and the screen, less every mapped
// window drawn over it, as banded rectangles.
std::vector<drm_clip_rect_t> Driver::VisibleRects(std::uint32_t drawable, const DrawableGeometry &g) {
    int screen = control_.ScreenOfRoot(g.root);
    if (!g.isWindow || !g.viewable || screen < 0 || screen >= int(config_.size())) return {};
    auto layout = control_.Layout(drawable);
    if (!layout) return {};
    Box visible = Intersect(layout->bounds, Box{0, 0, config_[screen].width, config_[screen].height});
    std::vector<drm_clip_rect_t> out;
    for (const Box &b : Subtract(visible, layout->above))
        out.push_back({std::uint16_t(b.x1), std::uint16_t(b.y1), std::uint16_t(b.x2), std::uint16_t(b.y2)});
    return out;
}

// Something among some window's children changed: every DRI drawable whose
// clip list is no longer the one its stamp stands for gets a new stamp.
void Driver::RecheckClips() {
    for (auto &[id, d] : drawables_) {
        if (clipOverrides_.count(id)) continue;
        auto g = control_.Query(id);
        auto clips = g ? VisibleRects(id, *g) : std::vector<drm_clip_rect_t>{};
        if (SameRects(clips, d.clips)) continue;
        d.clips = std::move(clips);
        BumpLocked(id);
    }
}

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
    if (!z.window || z.gone || !z.info.nodeName) return std::nullopt;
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
    if (z.window || z.gone || !z.info.nodeName) return std::nullopt;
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
    std::size_t data = Pad4(imageRow * std::size_t(rect.height));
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
    out[0] = kPutImage;
    out[1] = kZPixmap;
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

void Driver::WriteStamp(const DriDrawable &d) {
    auto *area = static_cast<std::uint8_t *>(emudrm::SharedArea());
    if (!area) return;
    auto *word = reinterpret_cast<std::uint32_t *>(area + kDrawableTableOffset + 8 * d.tableIndex);
    __atomic_store_n(word, d.stamp, __ATOMIC_RELEASE);
}

void Driver::BumpLocked(std::uint32_t drawable) {
    auto found = drawables_.find(drawable);
    if (found == drawables_.end()) return;
    DriDrawable &d = found->second.dri;
    if (++d.stamp == 0) d.stamp = 1;
    WriteStamp(d);
}

// A change of a followed window itself moves its stamp; a change among some
// window's children moves the stamps of the drawables whose clip lists it
// changed.  Asking Xvfb for those may bring in further events.
void Driver::FollowEvents() {
    for (int round = 0; round < 4; ++round) {
        bool layoutChanged = false;
        control_.DrainEvents([&](std::uint32_t window, std::uint32_t reportedTo) {
            if (window == reportedTo)
                BumpLocked(window);
            else
                layoutChanged = true;
        });
        if (!layoutChanged || drawables_.empty()) return;
        RecheckClips();
    }
}

// Core requests: those after which a window's geometry or visibility may
// differ, the pixmaps and graphics contexts clients make and free, and the
// copies from pixmaps whose pixels live in video memory.
std::optional<std::vector<std::uint8_t>> Driver::CoreRequest(const std::vector<std::uint8_t> &request, Wire wire,
                                                             std::size_t maxRequestBytes) {
    std::lock_guard lock(mu_);
    std::uint8_t opcode = request[0];
    std::uint32_t id = request.size() >= 8 ? wire.U32(&request[4]) : 0;
    // A new drawable under the id of one the client freed.
    auto fresh = [&] {
        auto found = zel_.find(id);
        if (found == zel_.end() || !found->second.gone) return;
        if (found->second.info.nodeName) orbemu::DestroyVideoMemory(found->second.info.nodeName);
        zel_.erase(found);
    };
    auto gone = [&] {
        if (auto found = zel_.find(id); found != zel_.end()) found->second.gone = true;
    };
    switch (opcode) {
    case 1: fresh(); break;  // CreateWindow
    case 4:                   // DestroyWindow
        gone();
        windowsChanged_ = true;
        break;
    case 5: case 7: case 8: case 9: case 10: case 11: case 12: case 13:
        windowsChanged_ = true;  // DestroySubwindows, Reparent/Map/Unmap/Configure/CirculateWindow
        break;
    case 53:  // CreatePixmap
        livePixmaps_.insert(id);
        fresh();
        break;
    case 54:  // FreePixmap
        livePixmaps_.erase(id);
        gone();
        break;
    case 55: liveGCs_.insert(id); break;  // CreateGC
    case 60: liveGCs_.erase(id); break;   // FreeGC
    case 62: {                            // CopyArea
        auto image = CopyFromNode(request, wire, maxRequestBytes);
        FollowEvents();
        return image;
    }
    }
    return std::nullopt;
}

std::size_t Driver::LivePixmaps() const {
    std::lock_guard lock(mu_);
    return livePixmaps_.size();
}

std::size_t Driver::LiveGCs() const {
    std::lock_guard lock(mu_);
    return liveGCs_.size();
}

// A client that saw the reply to a request after a window change must also
// see the stamps that change changed: collect Xvfb's notifications first.
void Driver::BeforeReply() {
    std::lock_guard lock(mu_);
    if (!windowsChanged_) return;
    windowsChanged_ = false;
    if (drawables_.empty()) return;
    control_.Sync();
    FollowEvents();
}

void Driver::ControlReadable() {
    std::lock_guard lock(mu_);
    FollowEvents();
}

// ---- the tests' side ----

void Driver::Reset(std::vector<DriScreen> screens) {
    std::lock_guard lock(mu_);
    screens_ = std::move(screens);
    log_.clear();
    scripts_.clear();
    contexts_.clear();
    drawables_.clear();
    clipOverrides_.clear();
    zel_.clear();
    stampBumps_.clear();
    composited_ = true;
    available_[0] = available_[1] = true;
    nextHwContext_ = 2, nextHwDrawable_ = 1;
}

void Driver::SetAvailable(Extension e, bool available) {
    std::lock_guard lock(mu_);
    available_[Index(e)] = available;
}

std::vector<LoggedRequest> Driver::Log() const {
    std::lock_guard lock(mu_);
    return log_;
}

void Driver::ClearLog() {
    std::lock_guard lock(mu_);
    log_.clear();
}

void Driver::Script(Extension e, int minor, ScriptedAnswer answer) {
    std::lock_guard lock(mu_);
    scripts_[{Index(e), minor}].push_back(std::move(answer));
}

DriScreen Driver::Screen(int screen) const {
    std::lock_guard lock(mu_);
    return screen >= 0 && screen < int(screens_.size()) ? screens_[screen] : DriScreen{};
}

void Driver::SetScreen(int screen, const DriScreen &description) {
    std::lock_guard lock(mu_);
    if (screen >= 0 && screen < int(screens_.size())) screens_[screen] = description;
}

std::vector<DriContext> Driver::Contexts() const {
    std::lock_guard lock(mu_);
    std::vector<DriContext> out;
    for (const auto &[_, c] : contexts_) out.push_back(c);
    return out;
}

std::vector<DriDrawable> Driver::Drawables() const {
    std::lock_guard lock(mu_);
    std::vector<DriDrawable> out;
    for (const auto &[_, d] : drawables_) out.push_back(d.dri);
    return out;
}

void Driver::BumpStamp(std::uint32_t drawable) {
    std::lock_guard lock(mu_);
    BumpLocked(drawable);
}

void Driver::SetClipRects(std::uint32_t drawable, std::optional<std::vector<drm_clip_rect_t>> rects) {
    std::lock_guard lock(mu_);
    if (rects)
        clipOverrides_[drawable] = std::move(*rects);
    else
        clipOverrides_.erase(drawable);
    BumpLocked(drawable);
}

std::optional<ZelDrawable> Driver::Zel(std::uint32_t drawable) const {
    std::lock_guard lock(mu_);
    auto found = zel_.find(drawable);
    if (found == zel_.end()) return std::nullopt;
    return found->second.info;
}

void Driver::SetComposited(bool composited) {
    std::lock_guard lock(mu_);
    composited_ = composited;
}

void Driver::BumpStampDuring(Extension e, int minor, std::uint32_t drawable) {
    std::lock_guard lock(mu_);
    stampBumps_[{Index(e), minor}].push_back(drawable);
}

void Driver::SetFullScreenCovered(std::uint32_t drawable, bool covered) {
    std::lock_guard lock(mu_);
    zel_[drawable].info.fullscreenCovered = covered;
}

}  // namespace emux
