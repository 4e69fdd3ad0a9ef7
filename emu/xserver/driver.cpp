#include "driver.h"

#include <algorithm>

#include "emu_drm.h"
#include "orb_emu.h"

namespace emux {
namespace {

// X errors.
constexpr std::uint8_t kBadRequest = 1, kBadValue = 2, kBadWindow = 3, kBadDrawable = 9, kBadAlloc = 11,
                       kBadLength = 16;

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
        DrawableRecord d{{id, int(screen), nextHwDrawable_++, std::uint32_t(free - taken.begin()), 1}};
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
    case 2:  // DrawableFlush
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

// Where the drawable's pixels live.  A pixmap, or a composited window,
// has video memory of its own, made anew when its size or depth changes; a
// pixmap's rows are padded beyond its aligned width, so that a client that
// takes width x bytes per pixel for the stride shows its mistake.  A legacy
// window has no node: its pixels are the framebuffer's, whose row length
// and address are reported instead.
Answer Driver::DrawableInfoReply(std::uint32_t drawable, Wire w) {
    auto g = control_.Query(drawable);
    if (!g) return Answer::Error(kBadDrawable, drawable);
    ZelRecord &z = zel_[drawable];
    int bpp = BytesPerPixel(g->depth);
    bool ownMemory = !g->isWindow || composited_;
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

// The visible part of a window: its rectangle on the screen when it is
// viewable (windows above it are not subtracted).
std::vector<drm_clip_rect_t> Driver::ClipRects(std::uint32_t drawable, const DrawableGeometry &g) {
    if (auto o = clipOverrides_.find(drawable); o != clipOverrides_.end()) return o->second;
    int screen = control_.ScreenOfRoot(g.root);
    if (!g.viewable || screen < 0 || screen >= int(config_.size())) return {};
    int x1 = std::max(g.x, 0), y1 = std::max(g.y, 0);
    int x2 = std::min(g.x + g.width, config_[screen].width), y2 = std::min(g.y + g.height, config_[screen].height);
    if (x1 >= x2 || y1 >= y2) return {};
    return {drm_clip_rect_t{std::uint16_t(x1), std::uint16_t(y1), std::uint16_t(x2), std::uint16_t(y2)}};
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

void Driver::FollowEvents() {
    control_.DrainEvents([this](std::uint32_t window) { BumpLocked(window); });
}

// Core requests: those after which a window's geometry or visibility may
// differ, and the pixmaps and graphics contexts clients make and free.
void Driver::CoreRequest(const std::vector<std::uint8_t> &request, Wire wire) {
    std::lock_guard lock(mu_);
    std::uint8_t opcode = request[0];
    std::uint32_t id = request.size() >= 8 ? wire.U32(&request[4]) : 0;
    switch (opcode) {
    case 4: case 5: case 7: case 8: case 9: case 10: case 11: case 12: case 13:
        windowsChanged_ = true;  // Destroy/Reparent/Map/Unmap/Configure/CirculateWindow
        break;
    case 53: livePixmaps_.insert(id); break;  // CreatePixmap
    case 54: livePixmaps_.erase(id); break;   // FreePixmap
    case 55: liveGCs_.insert(id); break;      // CreateGC
    case 60: liveGCs_.erase(id); break;       // FreeGC
    }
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
