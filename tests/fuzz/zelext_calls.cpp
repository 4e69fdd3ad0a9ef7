// The reply fuzzer's zelext calls.
#include "call_outputs.h"
#include "fuzz_calls.h"
#include "kw_hal.h"
#include "orb_emu.h"
#include "reply_checks.h"
#include "zelext_client.h"

namespace fuzzreply {
namespace {

using emux::Extension;
using xct::kUntouchedU;

// The three words after the 32-byte base end the fixed part at byte 44, where the 8-byte
// rectangles begin; their count is at offset 16. A length word of 7 leaves 16 bytes, room for two
// rectangles. The product is taken in 64 bits, since a count of 0x20000000 would wrap to 0 in 32
// bits and seem to fit.
bool ZelRectsFit(const Bytes &reply) {
    return LengthWord(reply) >= 3 && 8 * std::uint64_t{Get32(reply, 16)} <= DataBytes(reply, 3);
}

// The fields of an accepted DrawableInfo reply and its rectangles; the node
// name is checked by the caller.
void ExpectZelInfo(const xct::ZelInfo &info, const Bytes &reply) {
    // Must come first: the reads below go up to byte 44.
    Expect(reply.size() >= 44, "a reply without its whole fixed part is taken");
    Expect(info.x == I16(reply, 8) && info.y == I16(reply, 10) && info.w == I16(reply, 12) &&
               info.h == I16(reply, 14) && info.relX == I16(reply, 20) &&
               info.relY == I16(reply, 22),
           "the geometry differs from the reply's");
    Expect(info.alignedWidth == Get32(reply, 24) && info.alignedHeight == Get32(reply, 28) &&
               info.stride == Get32(reply, 32) && info.phy == Get32(reply, 40),
           "the video memory differs from the reply's");
    ExpectRects(info.rects, info.n, Get32(reply, 16), reply, 44);
}

Fields ZelDrawableInfo(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    xct::ZelInfo info;
    const Bool ok = info.Get(dpy, c.arg2, Screen(c));
    // An empty reply means that Run scripted an X error, so only a real reply is held against
    // ZelRectsFit. Either way a failed call must leave its outputs as they were.
    if (reply.empty() || !ok) {
        if (!reply.empty()) ExpectTakenWhenWhole(ok, ZelRectsFit(reply));
        ExpectFailed(ok, info.Untouched());
    } else {
        ExpectZelInfo(info, reply);
        Expect(info.node == Get32(reply, 36), "the node name differs from the reply's");
        // Freed last, as ExpectZelInfo still reads the rectangles.
        info.Free();
    }
    return {{4, c.arg1}, {8, c.arg2}};
}

// Gives back a node handle the call imported.
void Release(kwtUINT32 node) {
    kwsHAL_INTERFACE release{};
    release.command = kwvHAL_RELEASE_VIDEO_MEMORY;
    release.u.ReleaseVideoMemory.node = node;
    Expect(kwoHAL_Call(nullptr, &release) == kwvSTATUS_OK, "the imported node cannot be released");
}

Fields ZelDrawableInfo2(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    // The baseline: a refused reply must leave this count alone, and an accepted one must return
    // to it after Release.
    const std::size_t handles = orbemu::LiveHandles();
    xct::ZelInfo info;
    const Bool ok = info.Get2(dpy, c.arg2, Screen(c));
    if (reply.empty() || !ok) {
        if (!reply.empty()) ExpectTakenWhenWhole(ok, ZelRectsFit(reply));
        ExpectFailed(ok, info.Untouched());
        Expect(orbemu::LiveHandles() == handles, "a refused reply imported a node");
        return {{4, c.arg1}, {8, c.arg2}};
    }
    ExpectZelInfo(info, reply);
    const std::uint32_t name = Get32(reply, 36);
    if (name == 0) Expect(info.node == kUntouchedU, "no node name, yet the node output changed");
    if (orbemu::LiveHandles() != handles) {
        // The name was one the HAL knows: the handle is this process's for it.
        const auto node = orbemu::Node(info.node);
        Expect(node && node->name == name, "the handle is not that of the named node");
        // One process runs all inputs, so a handle kept here would still be counted in the next
        // one.
        Release(info.node);
        Expect(orbemu::LiveHandles() == handles, "the imported node is still held");
    }
    info.Free();
    return {{4, c.arg1}, {8, c.arg2}};
}

// BuildReply runs this for CountsFitted inputs. Its count offset, data size and rectangle size
// must stay those of ZelRectsFit.
void FitZelInfo(Bytes &reply) { FitCount(reply, 16, DataBytes(reply, 3), 8); }

Fields FullScreenInfo(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    const int covered = ZELEXTFULLScreenInfo(dpy, Screen(c), c.arg2);
    // An X error and a reply word of 0 give the same answer, so the return value alone cannot tell
    // them apart.
    Expect(covered == (reply.empty() ? 0 : static_cast<int>(Get32(reply, 8))),
           "the answer differs from the reply's word (0 for an error)");
    return {{4, c.arg1}, {8, c.arg2}};
}

// The request has no reply, so the call returns before the scripted X error is seen; the XSync in
// ExpectInStep brings it in.
Fields DrawableFlush(Display *dpy, const FuzzCase &c, const Bytes &) {
    Expect(ZELEXTDrawableFlush(dpy, c.arg1, c.arg2), "a queued request gives False");
    return {{4, c.arg1}, {8, c.arg2}};
}

Fields DrawableSetFlag(Display *dpy, const FuzzCase &c, const Bytes &) {
    // The flag is the second argument's complement, so that it differs from the drawable.
    Expect(ZELEXTDrawableSetFlag(dpy, c.arg1, c.arg2, ~c.arg2), "a queued request gives False");
    return {{4, c.arg1}, {8, c.arg2}, {12, ~c.arg2}};
}

}  // namespace

// Request sizes count the 4-byte header: 12 is the header and two words, 16 the header and three.
// Offset 36 is where BuildReply may put the exported node name, and 0 turns that off. Run picks a
// call by its index modulo the table's size, so a new or moved row changes which call a stored
// input reaches.
std::vector<CallSpec> ZelextCalls() {
    return {
        {"ZELEXTDrawableFlush", Extension::Zelext, 2, 12, false, nullptr, 0, DrawableFlush},
        {"ZELEXTDrawableInfo", Extension::Zelext, 3, 12, true, FitZelInfo, 36, ZelDrawableInfo},
        {"ZELEXTDrawableInfo2", Extension::Zelext, 3, 12, true, FitZelInfo, 36, ZelDrawableInfo2},
        {"ZELEXTFULLScreenInfo", Extension::Zelext, 4, 12, true, nullptr, 0, FullScreenInfo},
        {"ZELEXTDrawableSetFlag", Extension::Zelext, 11, 16, false, nullptr, 0, DrawableSetFlag},
    };
}

}  // namespace fuzzreply
