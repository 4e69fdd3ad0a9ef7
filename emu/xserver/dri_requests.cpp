// The emulated X driver's XFree86-DRI: one function per request, each
// reading the request's fields at the protocol's offsets.
#include <algorithm>

#include "driver.h"
#include "emu_drm.h"
#include "minor_opcodes.h"
#include "x_protocol.h"

namespace emux {
namespace {

// Answers the XFree86-DRI requests that Driver::Serve passes on after checking each one's exact
// length, so the fixed offsets read here lie inside the request. ServeDri checks the screen and
// picks the handler. Some handlers only report a screen's description, while the others work on
// contexts_ and drawables_, keyed by the ids clients send. These maps are touched under mu_, which
// Serve holds. Stamps posted here are settled by Serve once the handler returns. The constant
// bounds the table index a drawable can get, 0 to 255.
constexpr std::size_t kDrawableTableEntries = 256;

}  // namespace

Answer Driver::ServeDri(int minor, const Call &c) {
    // Handled before the screen is read, because this request is only its 4-byte header and offset
    // 4 would lie past its end.
    if (minor == minor::kDriQueryVersion) return DriQueryVersion(c);
    std::uint32_t screen = c.U32(4);
    if (screen >= screens_.size()) return Answer::Error(x::kBadValue, screen);
    const DriScreen &s = screens_[screen];
    switch (minor) {
    case minor::kDriQueryDirectRenderingCapable: return DriQueryDirectRenderingCapable(c, s);
    case minor::kDriOpenConnection: return DriOpenConnection(c, s);
    // Releases nothing: contexts and drawables stay until they are destroyed or ForgetClient drops
    // them when the client's connection closes.
    case minor::kDriCloseConnection: return Answer::None();
    case minor::kDriGetClientDriverName: return DriGetClientDriverName(c, s);
    case minor::kDriCreateContext: return DriCreateContext(c, int(screen));
    case minor::kDriDestroyContext: return DriDestroyContext(c);
    case minor::kDriCreateDrawable: return DriCreateDrawable(c, int(screen));
    case minor::kDriDestroyDrawable: return DriDestroyDrawable(c);
    case minor::kDriGetDrawableInfo: return DriGetDrawableInfo(c);
    case minor::kDriGetDeviceInfo: return DriGetDeviceInfo(c, s);
    case minor::kDriAuthConnection: return DriAuthConnection(c);
    }
    return Answer::Error(x::kBadRequest);
}

Answer Driver::DriQueryVersion(const Call &c) {
    return Answer::Reply(ReplyBuilder(c.wire).U16(8, 4).U16(10, 1).U32(12, 0).Finish());
}

Answer Driver::DriQueryDirectRenderingCapable(const Call &c, const DriScreen &s) {
    return Answer::Reply(ReplyBuilder(c.wire).U8(8, s.directRenderingCapable).Finish());
}

Answer Driver::DriOpenConnection(const Call &c, const DriScreen &s) {
    // The handle fills the low word at 8, and the protocol's high word at 12 is zero.
    return Answer::Reply(ReplyBuilder(c.wire)
                             .U32(8, s.sareaHandle)
                             .U32(12, 0)
                             .U32(16, std::uint32_t(s.busId.size()))
                             .Data(s.busId.data(), s.busId.size())
                             .Finish());
}

Answer Driver::DriGetClientDriverName(const Call &c, const DriScreen &s) {
    return Answer::Reply(ReplyBuilder(c.wire)
                             .U32(8, s.ddxMajor)
                             .U32(12, s.ddxMinor)
                             .U32(16, s.ddxPatch)
                             .U32(20, std::uint32_t(s.clientDriverName.size()))
                             .Data(s.clientDriverName.data(), s.clientDriverName.size())
                             .Finish());
}

Answer Driver::DriCreateContext(const Call &c, int screen) {
    std::uint32_t id = c.U32(12);
    // Checked before nextHwContext_ is advanced, so a refused duplicate uses up no hardware
    // context number.
    if (contexts_.count(id)) return Answer::Error(x::kBadValue, id);
    DriContext context{id, screen, c.U32(8), nextHwContext_++};
    contexts_[id] = {context, c.client.base};
    // LockHeldByClient looks the owner up here from the proxy's thread, under ownersMu_ rather
    // than mu_. Recording it before the reply means the client is known as owner by the time it
    // learns the number.
    SetContextOwner(context.hwContext, c.client.base);
    return Answer::Reply(ReplyBuilder(c.wire).U32(8, context.hwContext).Finish());
}

Answer Driver::DriDestroyContext(const Call &c) {
    std::uint32_t id = c.U32(8);
    auto found = contexts_.find(id);
    if (found == contexts_.end()) return Answer::Error(x::kBadValue, id);
    emudrm::DestroyContext(found->second.dri.hwContext);  // as a server tells the kernel
    SetContextOwner(found->second.dri.hwContext, std::nullopt);
    // Erased last, since the two calls above still read the hardware context through the iterator.
    contexts_.erase(found);
    return Answer::None();
}

// A window's DRI drawable, counted per client that asked for it; a new one
// gets a free entry of the shared area's drawable table and its first stamp.
Answer Driver::DriCreateDrawable(const Call &c, int screen) {
    std::uint32_t id = c.U32(8);
    if (auto found = drawables_.find(id); found != drawables_.end()) {
        // A client new to this drawable starts from a zero count that operator[] inserts, so it
        // ends at 1. The table entry and stamp stay as they are.
        ++found->second.refs[c.client.base];
        return Answer::Reply(ReplyBuilder(c.wire).U32(8, found->second.dri.hwDrawable).Finish());
    }
    auto g = control_.Query(id);
    if (!g || !g->isWindow) return Answer::Error(x::kBadWindow, id);
    std::vector<bool> taken(kDrawableTableEntries);
    // Rebuilt from the live records each time, so erasing a record is all it takes to free its
    // entry. With entries 0 and 2 in use, the search below picks 1.
    for (const auto &[_, d] : drawables_) taken[d.dri.tableIndex] = true;
    auto free = std::find(taken.begin(), taken.end(), false);
    if (free == taken.end()) return Answer::Error(x::kBadAlloc, id);
    // The stamp starts at 1, and BumpLocked skips 0 when it wraps. The visible rectangles are kept
    // as the clip list this stamp stands for.
    DrawableRecord d{{id, screen, nextHwDrawable_++, std::uint32_t(free - taken.begin()), 1},
                     {{c.client.base, 1}},
                     VisibleRects(id, *g)};
    drawables_[id] = d;
    sharedArea_.Post(d.dri.tableIndex, d.dri.stamp);
    control_.Follow(id);
    ForgetLearned();  // learned before it was followed
    return Answer::Reply(ReplyBuilder(c.wire).U32(8, d.dri.hwDrawable).Finish());
}

// Gives back one reference, the requesting client's if it holds one.
Answer Driver::DriDestroyDrawable(const Call &c) {
    std::uint32_t id = c.U32(8);
    auto found = drawables_.find(id);
    if (found == drawables_.end()) return Answer::Error(x::kBadValue, id);
    auto &refs = found->second.refs;
    // A record always holds at least one reference, so begin() is valid. With counts of 2 for base
    // 0x200000 and 1 for 0x400000, a request from a third client lowers the first to 1.
    auto ref = refs.count(c.client.base) ? refs.find(c.client.base) : refs.begin();
    // Entries at zero are removed, so an empty map means that no client holds the drawable.
    if (--ref->second == 0) refs.erase(ref);
    if (refs.empty()) drawables_.erase(found);
    ForgetLearned();
    return Answer::None();
}

Answer Driver::DriGetDrawableInfo(const Call &c) {
    std::uint32_t id = c.U32(8);
    auto found = drawables_.find(id);
    if (found == drawables_.end()) return Answer::Error(x::kBadValue, id);
    // Serve has followed pending events before this, so the stamp sent covers them. Events that
    // arrive while Xvfb is asked are followed after the handler and move the stamp in the shared
    // area past the one replied.
    auto g = GeometryOf(id);
    if (!g) return Answer::Error(x::kBadWindow, id);
    auto rects = ClipRects(id, *g);
    // The fixed part is 36 bytes, beyond the usual 32, because the back clip count sits at 32.
    // Each rectangle adds four 16-bit values, so two rectangles make 52 bytes. Positions may be
    // negative and go out in two's complement: -5 is sent as 65531. The back position repeats the
    // window's own, with no back rectangles.
    ReplyBuilder b(c.wire, 36);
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
    for (const auto &r : rects) b.Data16(r.x1).Data16(r.y1).Data16(r.x2).Data16(r.y2);
    return Answer::Reply(b.Finish());
}

Answer Driver::DriGetDeviceInfo(const Call &c, const DriScreen &s) {
    // The private data's size is the last fixed field, at 28, so the data itself follows from byte
    // 32.
    return Answer::Reply(ReplyBuilder(c.wire)
                             .U32(8, s.framebufferHandle)
                             .U32(12, 0)
                             .U32(16, s.framebufferOrigin)
                             .U32(20, s.framebufferSize)
                             .U32(24, s.framebufferStride)
                             .U32(28, std::uint32_t(s.devPrivate.size()))
                             .Data(s.devPrivate.data(), s.devPrivate.size())
                             .Finish());
}

Answer Driver::DriAuthConnection(const Call &c) {
    // A refused magic number is still a normal reply, with 0 in its result field, and not an X
    // error.
    return Answer::Reply(ReplyBuilder(c.wire).U32(8, emudrm::Authenticate(c.U32(8)) ? 1 : 0).Finish());
}

}  // namespace emux
