// The emulated X driver's dispatch, its following of the windows, the
// stamps, and the tests' side.
#include "driver.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "emu_drm.h"
#include "minor_opcodes.h"
#include "orb_emu.h"
#include "x_protocol.h"

namespace emux {
namespace {

int Index(Extension e) { return e == Extension::Dri ? 0 : 1; }

// Exact request sizes in bytes, by minor opcode.
std::optional<std::size_t> DriRequestSize(int minor) {
    static constexpr std::size_t sizes[minor::kDriCount] = {4, 8, 8, 8, 8, 16, 12, 12, 12, 12, 8, 12};
    if (minor < 0 || minor >= minor::kDriCount) return std::nullopt;
    return sizes[minor];
}

std::optional<std::size_t> ZelRequestSize(int minor) {
    switch (minor) {
    case minor::kZelDrawableFlush:
    case minor::kZelDrawableInfo:
    case minor::kZelFullScreenInfo: return 12;
    case minor::kZelDrawableSetFlag: return 16;
    }
    return std::nullopt;
}

}  // namespace

Driver::Driver(Control &control, std::vector<ScreenConfig> screens, std::uint32_t lockContext)
    : control_(control), lockContext_(lockContext), sharedArea_(lockContext), config_(std::move(screens)) {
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
    control_.OnExposure([this](std::uint32_t window, Box area) { RepaintExposed(window, area); });  // under mu_
    damageMajor_ = control_.MajorOpcode("DAMAGE");
    shapeMajor_ = control_.MajorOpcode("SHAPE");
    if (!control_.ShmMajor())
        std::fprintf(stderr, "emulated X server: Xvfb offers no MIT-SHM segments by descriptor; video memory "
                             "reaches the screen as PutImage requests\n");
}

std::optional<Extension> Driver::Offered(const std::string &name) {
    for (Extension e : {Extension::Dri, Extension::Zelext})
        if (name == ExtensionName(e) && available_[Index(e)]) return e;
    return std::nullopt;
}

std::optional<Extension> Driver::ByOpcode(std::uint8_t major) {
    for (Extension e : {Extension::Dri, Extension::Zelext})
        if (major == codes_[Index(e)].major && available_[Index(e)]) return e;
    return std::nullopt;
}

ExtensionCodes Driver::Codes(Extension e) { return codes_[Index(e)]; }

void Driver::Received(Extension e, const std::vector<std::uint8_t> &request, std::uint64_t sequence) {
    std::lock_guard lock(logMu_);
    if (log_.size() == XServer::kRequestsKept) log_.pop_front();
    log_.push_back({e, request.size() > 1 ? request[1] : -1, sequence, request});
}

// Core requests the driver follows: those after which a window's geometry
// or visibility may differ, the pixmaps and graphics contexts clients make
// and free, the pixmaps it makes over video memory, and the copies it may
// draw from video memory instead.
ExtensionServer::Interest Driver::CoreInterest(std::uint8_t opcode) {
    switch (opcode) {
    case x::kCopyArea: case x::kCreatePixmap: return Interest::Replace;
    case x::kDestroyWindow: case x::kFreePixmap: case x::kCreateGC: case x::kFreeGC:
        return Interest::Note;
    }
    return Interest::None;
}

bool Driver::ChangesWindows(const std::vector<std::uint8_t> &request) {
    switch (request[0]) {
    case x::kDestroyWindow: case x::kDestroySubwindows: case x::kReparentWindow: case x::kMapWindow:
    case x::kMapSubwindows: case x::kUnmapWindow: case x::kUnmapSubwindows: case x::kConfigureWindow:
    case x::kCirculateWindow:
        return true;
    }
    // A new shape may change some clip list too; SHAPE's queries change none.
    constexpr std::uint8_t kShapeRectangles = 1, kShapeOffset = 4;  // Rectangles, Mask, Combine, Offset
    return shapeMajor_ && request[0] == shapeMajor_ && request.size() > 1 && request[1] >= kShapeRectangles &&
           request[1] <= kShapeOffset;
}

std::optional<std::vector<std::uint8_t>> Driver::Replace(Extension e, const std::vector<std::uint8_t> &request, Wire wire,
                                                         std::size_t maxRequestBytes, std::uint64_t connection) {
    std::lock_guard lock(mu_);
    if (e != Extension::Zelext || request.size() < 2 || request[1] != minor::kZelDrawableFlush) return std::nullopt;
    // A scripted answer or a stamp to move waits for the request's turn.
    auto key = std::make_pair(Index(e), minor::kZelDrawableFlush);
    auto script = scripts_.find(key);
    auto bumps = stampBumps_.find(key);
    if ((script != scripts_.end() && !script->second.empty()) || (bumps != stampBumps_.end() && !bumps->second.empty()))
        return std::nullopt;
    return FlushImage(request, wire, maxRequestBytes, connection);
}

Answer Driver::Serve(Extension e, const std::vector<std::uint8_t> &request, Wire wire, const ClientIds &client) {
    std::lock_guard lock(mu_);
    int minor = request.size() > 1 ? request[1] : -1;
    auto size = e == Extension::Dri ? DriRequestSize(minor) : ZelRequestSize(minor);
    if (!size) return Answer::Error(x::kBadRequest);
    if (request.size() != *size) return Answer::Error(x::kBadLength);
    if (auto bumps = stampBumps_.find({Index(e), minor}); bumps != stampBumps_.end() && !bumps->second.empty()) {
        BumpLocked(bumps->second.front());
        bumps->second.pop_front();
        sharedArea_.Settle();
    }
    if (auto script = scripts_.find({Index(e), minor}); script != scripts_.end() && !script->second.empty()) {
        ScriptedAnswer s = std::move(script->second.front());
        script->second.pop_front();
        return s.kind == ScriptedAnswer::Kind::Error ? Answer::Error(s.errorCode) : Answer::Reply(std::move(s.bytes));
    }
    FollowEvents();  // what has come in may change what the driver learned
    Call call{request, wire, client};
    Answer a = e == Extension::Dri ? ServeDri(minor, call) : ServeZel(minor, call);
    FollowEvents();
    sharedArea_.Settle();
    return a;
}

void Driver::BumpLocked(std::uint32_t drawable) {
    auto found = drawables_.find(drawable);
    if (found == drawables_.end()) return;
    DriDrawable &d = found->second.dri;
    if (++d.stamp == 0) d.stamp = 1;
    sharedArea_.Post(d.tableIndex, d.stamp);
}

// A change of a followed window itself moves its stamp; a change among some
// window's children moves the stamps of the drawables whose clip lists it
// changed.  Asking Xvfb for those may bring in further events.  A destroyed
// window's video memory is freed.
void Driver::FollowEvents() {
    for (int round = 0; round < 4; ++round) {
        bool layoutChanged = false;
        control_.DrainEvents([&](std::uint32_t window, std::uint32_t reportedTo, bool destroyed) {
            ForgetLearned();
            if (window != reportedTo) {
                layoutChanged = true;
                return;
            }
            BumpLocked(window);
            // Only a window's record: the id may name a pixmap by now, of
            // a client given the departed one's ids, made before the
            // window's end was read here.
            if (auto z = zel_.find(window); destroyed && z != zel_.end() && z->second.window) ForgetZel(window);
        });
        if (!layoutChanged || drawables_.empty()) return;
        RecheckClips();
    }
}

std::optional<std::vector<std::uint8_t>> Driver::CoreRequest(const std::vector<std::uint8_t> &request, Wire wire,
                                                             std::size_t maxRequestBytes, std::uint64_t connection) {
    std::lock_guard lock(mu_);
    std::uint32_t id = request.size() >= 8 ? wire.U32(&request[4]) : 0;
    switch (request[0]) {
    case x::kDestroyWindow: ForgetZel(id); break;
    case x::kCreatePixmap:
        livePixmaps_.insert(id);
        return PixmapOnNode(request, wire, connection);
    case x::kFreePixmap:
        livePixmaps_.erase(id);
        ForgetZel(id);
        break;
    case x::kCreateGC: liveGCs_.insert(id); break;
    case x::kFreeGC: liveGCs_.erase(id); break;
    case x::kCopyArea: return CopyFromNode(request, wire, maxRequestBytes, connection);
    }
    return std::nullopt;
}

// A client that saw the reply to a request after a window change must also
// see the stamps that change changed: collect Xvfb's notifications first,
// and have the stamps written unless another party holds the lock.
void Driver::Fence() {
    std::lock_guard lock(mu_);
    if (!drawables_.empty() || !zel_.empty()) {
        control_.Sync();
        FollowEvents();
    }
    sharedArea_.Settle();
}

// The server's own context is never a client's, even when another party
// than the server's writer takes the lock with it.
bool Driver::LockHeldByClient(int pid, const ClientIds &client) {
    const emudrm::Holder holder = emudrm::LockHolder();
    if (holder.context == 0 || holder.context == lockContext_) return false;
    if (pid != 0 && holder.pid == pid) return true;
    std::lock_guard lock(ownersMu_);
    auto owner = contextOwners_.find(holder.context);
    return owner != contextOwners_.end() && client.mask != 0 && owner->second == client.base;
}

void Driver::SetContextOwner(std::uint32_t hwContext, std::optional<std::uint32_t> clientBase) {
    std::lock_guard lock(ownersMu_);
    if (clientBase)
        contextOwners_[hwContext] = *clientBase;
    else
        contextOwners_.erase(hwContext);
}

void Driver::HoldLockForChanges(std::function<void()> held) { sharedArea_.HoldForChanges(std::move(held)); }

void Driver::EndChanges() { sharedArea_.EndChanges(); }

std::vector<ShmDetach> Driver::EndOfJob() {
    std::lock_guard lock(mu_);
    control_.Settle();
    return std::exchange(detaches_, {});
}

void Driver::DetachOnControl(std::uint32_t segment) {
    std::lock_guard lock(mu_);
    control_.DetachShm(segment);
    control_.Settle();
}

void Driver::ControlReadable() {
    std::lock_guard lock(mu_);
    FollowEvents();
}

void Driver::ClientGone(const ClientIds &client) {
    std::lock_guard lock(mu_);
    ForgetClient(client);
}

// Xvfb frees a closed connection's resources; the driver forgets what it
// kept for them and for the client: its contexts, its references to DRI
// drawables, the video memory of its pixmaps and windows.
void Driver::ForgetClient(const ClientIds &client) {
    if (!client.mask) return;
    ForgetLearned();
    std::erase_if(contexts_, [&](const auto &entry) {
        if (entry.second.client != client.base) return false;
        emudrm::DestroyContext(entry.second.dri.hwContext);
        SetContextOwner(entry.second.dri.hwContext, std::nullopt);
        return true;
    });
    for (auto d = drawables_.begin(); d != drawables_.end();) {
        d->second.refs.erase(client.base);
        d = d->second.refs.empty() || client.Owns(d->first) ? drawables_.erase(d) : std::next(d);
    }
    std::vector<std::uint32_t> owned;
    for (const auto &[id, _] : zel_)
        if (client.Owns(id)) owned.push_back(id);
    for (std::uint32_t id : owned) ForgetZel(id);
    std::erase_if(livePixmaps_, [&](std::uint32_t id) { return client.Owns(id); });
    std::erase_if(liveGCs_, [&](std::uint32_t id) { return client.Owns(id); });
    std::erase_if(clipOverrides_, [&](const auto &entry) { return client.Owns(entry.first); });
}

void Driver::ForgetZel(std::uint32_t drawable) {
    auto found = zel_.find(drawable);
    if (found == zel_.end()) return;
    DropNode(drawable, found->second);
    zel_.erase(found);
}

std::size_t Driver::LivePixmaps() const {
    std::lock_guard lock(mu_);
    return livePixmaps_.size();
}

std::size_t Driver::LiveGCs() const {
    std::lock_guard lock(mu_);
    return liveGCs_.size();
}

// ---- the tests' side ----

void Driver::Reset() {
    std::lock_guard lock(mu_);
    sharedArea_.Discard();
    ClearLog();
    ForgetLearned();
    scripts_.clear();
    for (const auto &[_, c] : contexts_) SetContextOwner(c.dri.hwContext, std::nullopt);
    contexts_.clear();
    drawables_.clear();
    clipOverrides_.clear();
    for (auto &[id, z] : zel_) DropNode(id, z);
    zel_.clear();
    stampBumps_.clear();
    composited_ = true;
    available_[0] = available_[1] = true;
    nextHwContext_ = 2, nextHwDrawable_ = 1;
}

void Driver::SetScreens(std::vector<DriScreen> screens) {
    std::lock_guard lock(mu_);
    screens_ = std::move(screens);
}

void Driver::SetAvailable(Extension e, bool available) { available_[Index(e)] = available; }

std::vector<LoggedRequest> Driver::Log() const {
    std::lock_guard lock(logMu_);
    return {log_.begin(), log_.end()};
}

void Driver::ClearLog() {
    std::lock_guard lock(logMu_);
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
    for (const auto &[_, c] : contexts_) out.push_back(c.dri);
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
    sharedArea_.Settle();
}

void Driver::SetClipRects(std::uint32_t drawable, std::optional<std::vector<drm_clip_rect_t>> rects) {
    std::lock_guard lock(mu_);
    if (rects)
        clipOverrides_[drawable] = std::move(*rects);
    else
        clipOverrides_.erase(drawable);
    BumpLocked(drawable);
    sharedArea_.Settle();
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

void Driver::SetPixmapsInVideoMemory(bool inVideoMemory) {
    std::lock_guard lock(mu_);
    pixmapsInVideoMemory_ = inVideoMemory;
}

void Driver::BumpStampDuring(Extension e, int minor, std::uint32_t drawable) {
    std::lock_guard lock(mu_);
    stampBumps_[{Index(e), minor}].push_back(drawable);
}

void Driver::SetFullScreenCovered(std::uint32_t drawable, bool covered) {
    std::lock_guard lock(mu_);
    ZelOf(drawable).info.fullscreenCovered = covered;
}

}  // namespace emux
