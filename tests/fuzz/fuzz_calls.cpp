/*
 * Makes one X client call for a fuzz input and compares what the call handed back with the reply
 * bytes the server sent. The run functions fill their outputs with marker values, make the call,
 * then take one of two paths: an empty or refused reply must leave the markers in place, and an
 * accepted one must match the reply field by field. They return the request fields the call should
 * have sent, for the caller to compare. The table in Calls() ties these functions to their request
 * sizes and to the functions that lower a reply's counts, which have to run before the reply is
 * sent so that both sides see the same bytes.
 */
#include "fuzz_calls.h"

#include <climits>
#include <cstring>

#include "call_outputs.h"
#include "fuzz_check.h"
#include "kw_hal.h"
#include "orb_emu.h"
#include "wire_bytes.h"
#include "xf86dri_client.h"
#include "zelext_client.h"

namespace fuzzreply {
namespace {

using emux::Extension;
using xct::Get16;
using xct::Get32;
using xct::kUntouched;
using xct::kUntouchedRects;
using xct::kUntouchedString;
using xct::kUntouchedU;

// ---- reading the reply the server sent (always 32 + 4 x length bytes) ----

int I16(const Bytes &reply, std::size_t off) { return static_cast<std::int16_t>(Get16(reply, off)); }
// Counts the 4-byte words after the first 32 bytes, so a word of 3 means a reply of 44 bytes.
std::uint32_t LengthWord(const Bytes &reply) { return Get32(reply, 4); }
// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8. The sum is done in 64 bits because a
// 32-bit count of 0xFFFFFFFD would wrap to 0 and seem to fit.
std::uint64_t Pad4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// Bytes the length word gives beyond a fixed part of 32 + 4 x `extraWords`.
std::uint64_t DataBytes(const Bytes &reply, std::uint32_t extraWords) {
    // The comparison keeps the unsigned subtraction from wrapping when the reply is shorter than
    // its fixed part. With extraWords 3, a length word of 5 gives 8 bytes and a length word of 2
    // gives 0.
    const std::uint32_t words = LengthWord(reply);
    return words > extraWords ? 4 * std::uint64_t{words - extraWords} : 0;
}

// `n` bytes handed back at `p` are the reply's from `off` on.  memcmp reads
// every one of them, so ASan catches an array shorter than its count.
bool SameAsReply(const void *p, std::uint64_t n, const Bytes &reply, std::uint64_t off) {
    // The bounds test comes first, so that a count larger than the reply gives false instead of
    // making memcmp read past the reply's end.
    return off + n <= reply.size() && std::memcmp(p, reply.data() + off, n) == 0;
}

// memcpy puts no alignment demand on the offset. Nothing checks the range here, so the caller must
// know that off + 4 lies within the reply.
void Put32(Bytes &reply, std::size_t off, std::uint32_t v) { std::memcpy(reply.data() + off, &v, 4); }

// Lowers the count at `off` to the `unit`-byte items `room` bytes hold.
void FitCount(Bytes &reply, std::size_t off, std::uint64_t room, std::uint64_t unit) {
    // Division rounds down, so 20 bytes of room hold 2 items of 8; a count that already fits is
    // left alone. The cast loses nothing, since the quotient is below a 32-bit count whenever this
    // branch is taken.
    if (Get32(reply, off) > room / unit) Put32(reply, off, static_cast<std::uint32_t>(room / unit));
}

// ---- checks shared by several calls ----

// A call that fails, on an X error or a reply it refuses, gives False and
// leaves every output as it was.
void ExpectFailed(Bool ok, bool untouched) {
    // Callers also come here with a reply the client refused. The result is then known to be
    // False, and the test of the outputs is the one that matters.
    Expect(!ok, "an X error did not fail the call");
    Expect(untouched, "a failed call changed its outputs");
}

// A reply that holds all its counts say is taken.
void ExpectTakenWhenWhole(Bool ok, bool whole) {
    // Works in one direction: a refusal is wrong if the data was whole. A short reply that was
    // accepted passes here and is left to the content checks.
    Expect(ok || !whole, "a reply that holds its data is refused");
}

// A string counted at `countOffset` and sent from byte 32: none for a
// length word of 0, else its bytes and a NUL.
bool StringFits(const Bytes &reply, std::size_t countOffset) {
    // The length word is tested first because a reply of length 0 counts as whole whatever its
    // count says. Otherwise the padded size has to fit: a count of 5 needs 8 bytes, a length word
    // of 2.
    return LengthWord(reply) == 0 || Pad4(Get32(reply, countOffset)) <= DataBytes(reply, 0);
}
void ExpectString(const char *s, const Bytes &reply, std::size_t countOffset) {
    // The count is ignored when the length word is 0. A count of 0 with a nonzero length word is a
    // different case: it must give an empty string, not null.
    if (LengthWord(reply) == 0) return Expect(s == nullptr, "a reply of length 0 gives no string");
    const std::uint32_t n = Get32(reply, countOffset);
    Expect(s != nullptr, "a string the reply holds gives null");
    Expect(SameAsReply(s, n, reply, 32), "the string differs from the reply's");
    // This reads one byte past the counted text, so the client's array must hold n + 1 bytes.
    Expect(s[n] == '\0', "the string does not end in NUL");
}

// `count` rectangles sent from `off`: a null list for none.
void ExpectRects(const drm_clip_rect_t *rects, int n, std::uint32_t count, const Bytes &reply,
                 std::uint64_t off) {
    // Testing the sign before the cast keeps a negative count from matching a reply count above
    // INT_MAX.
    Expect(n >= 0 && static_cast<std::uint32_t>(n) == count, "the count differs from the reply's");
    if (count == 0) return Expect(rects == nullptr, "no rectangles give a list");
    Expect(rects != nullptr, "rectangles the reply holds give no list");
    // A drm_clip_rect_t is four 16-bit values, hence 8 bytes. The product is widened to 64 bits so
    // that a large count cannot wrap to a small size.
    Expect(SameAsReply(rects, 8 * std::uint64_t{count}, reply, off),
           "the rectangles differ from the reply's");
}

// An argument of 0x80000000 or more becomes a negative screen. It is passed on as it is, and the
// run functions expect the same 32 bits back in the request at offset 4.
int Screen(const FuzzCase &c) { return static_cast<int>(c.arg1); }

// ---- XFree86-DRI ----

Fields QueryVersion(Display *dpy, const FuzzCase &, const Bytes &reply) {
    // The markers let the error path tell an output that was left alone from one that was written.
    int major = kUntouched, minor = kUntouched, patch = kUntouched;
    const Bool ok = XF86DRIQueryVersion(dpy, &major, &minor, &patch);
    if (reply.empty()) {
        ExpectFailed(ok, major == kUntouched && minor == kUntouched && patch == kUntouched);
    } else {
        Expect(ok, "a version reply is refused");
        Expect(major == Get16(reply, 8) && minor == Get16(reply, 10) &&
                   patch == static_cast<int>(Get32(reply, 12)),
               "the version differs from the reply's");
    }
    // No fields to compare: the table gives this request 4 bytes, which is the header alone.
    return {};
}

Fields QueryDirectRenderingCapable(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    int capable = kUntouched;
    const Bool ok = XF86DRIQueryDirectRenderingCapable(dpy, Screen(c), &capable);
    if (reply.empty()) {
        ExpectFailed(ok, capable == kUntouched);
    } else {
        // Compared as the whole byte, not as true or false: a reply byte of 7 must come back as 7.
        Expect(ok && capable == reply[8], "the answer differs from the reply's byte");
    }
    return {{4, c.arg1}};
}

Fields OpenConnection(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    drm_handle_t sarea = kUntouchedU;
    char *busId = kUntouchedString;
    const Bool ok = XF86DRIOpenConnection(dpy, Screen(c), &sarea, &busId);
    // An X error must fail the call. A reply may be refused too, but not if its string fits;
    // either way the outputs must still hold their markers. The other calls with counted data
    // follow the same pattern.
    if (reply.empty() || !ok) {
        if (!reply.empty()) ExpectTakenWhenWhole(ok, StringFits(reply, 16));
        ExpectFailed(ok, sarea == kUntouchedU && busId == kUntouchedString);
    } else {
        Expect(sarea == Get32(reply, 8), "the shared-area handle differs from the reply's");
        ExpectString(busId, reply, 16);
        // This string goes back through XFree, while the driver name in GetClientDriverName goes
        // back through free. Keep each release with its own call.
        XFree(busId);
    }
    return {{4, c.arg1}};
}

Fields GetClientDriverName(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    int major = kUntouched, minor = kUntouched, patch = kUntouched;
    char *name = kUntouchedString;
    const Bool ok = XF86DRIGetClientDriverName(dpy, Screen(c), &major, &minor, &patch, &name);
    if (reply.empty() || !ok) {
        if (!reply.empty()) ExpectTakenWhenWhole(ok, StringFits(reply, 20));
        ExpectFailed(ok, major == kUntouched && minor == kUntouched && patch == kUntouched &&
                              name == kUntouchedString);
    } else {
        Expect(major == static_cast<int>(Get32(reply, 8)) &&
                   minor == static_cast<int>(Get32(reply, 12)) &&
                   patch == static_cast<int>(Get32(reply, 16)),
               "the driver's version differs from the reply's");
        // The count sits at byte 20 here, after three version words, but the text still starts at
        // byte 32.
        ExpectString(name, reply, 20);
        std::free(name);
    }
    return {{4, c.arg1}};
}

// CreateContext and CreateContextWithConfig: the id is the caller's either way.
void ExpectContext(Bool ok, XID context, drm_context_t hw, const Bytes &reply) {
    // Tested before the error branch because the id must be set even when the call fails, unlike
    // the hardware context, which must then keep its marker.
    Expect(context != kUntouchedU, "no context id was handed back");
    if (reply.empty()) {
        ExpectFailed(ok, hw == kUntouchedU);
    } else {
        Expect(ok && hw == Get32(reply, 8), "the hardware context differs from the reply's");
    }
}

Fields CreateContextWithConfig(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    XID context = kUntouchedU;
    drm_context_t hw = kUntouchedU;
    const Bool ok = XF86DRICreateContextWithConfig(dpy, Screen(c), static_cast<int>(c.arg2),
                                                   &context, &hw);
    ExpectContext(ok, context, hw, reply);
    // The id handed back is also expected in the request at offset 12, which ties the caller's id
    // to the one the server was told.
    return {{4, c.arg1}, {8, c.arg2}, {12, static_cast<std::uint32_t>(context)}};
}

Fields CreateContext(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    Visual visual{};
    // Just the visual's id is filled in; it is expected at offset 8, where CreateContextWithConfig
    // expects its configuration number. Both calls use the same minor opcode, 5.
    visual.visualid = c.arg2;
    XID context = kUntouchedU;
    drm_context_t hw = kUntouchedU;
    const Bool ok = XF86DRICreateContext(dpy, Screen(c), &visual, &context, &hw);
    ExpectContext(ok, context, hw, reply);
    return {{4, c.arg1}, {8, c.arg2}, {12, static_cast<std::uint32_t>(context)}};
}

Fields CreateDrawable(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    drm_drawable_t hw = kUntouchedU;
    const Bool ok = XF86DRICreateDrawable(dpy, Screen(c), c.arg2, &hw);
    if (reply.empty()) {
        ExpectFailed(ok, hw == kUntouchedU);
    } else {
        Expect(ok && hw == Get32(reply, 8), "the hardware drawable differs from the reply's");
    }
    return {{4, c.arg1}, {8, c.arg2}};
}

Fields GetDrawableInfo(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    xct::DriInfo info;
    const Bool ok = info.Get(dpy, c.arg2, Screen(c));
    if (reply.empty() || !ok) {
        // The back count lies at byte 32, past a reply of length 0, so the length test must come
        // before that read. The two counts are added in 64 bits: with a length word of 5, one
        // front and one back rectangle need 16 bytes and have exactly 16.
        if (!reply.empty())
            ExpectTakenWhenWhole(ok, LengthWord(reply) >= 1 &&
                                         8 * (std::uint64_t{Get32(reply, 24)} + Get32(reply, 32)) <=
                                             DataBytes(reply, 1));
        ExpectFailed(ok, info.Untouched());
        return {{4, c.arg1}, {8, c.arg2}};
    }
    // Must precede the reads below, as the word at byte 32 exists only in a reply of 36 bytes or
    // more.
    Expect(reply.size() >= 36, "a reply without its whole fixed part is taken");
    Expect(info.index == Get32(reply, 8) && info.stamp == Get32(reply, 12),
           "the table index or stamp differs from the reply's");
    Expect(info.x == I16(reply, 16) && info.y == I16(reply, 18) && info.w == I16(reply, 20) &&
               info.h == I16(reply, 22) && info.backX == I16(reply, 28) &&
               info.backY == I16(reply, 30),
           "the geometry differs from the reply's");
    const std::uint32_t front = Get32(reply, 24), back = Get32(reply, 32);
    ExpectRects(info.rects, info.n, front, reply, 36);
    // The back list follows the front list directly: with 2 front rectangles it starts at 36 + 16
    // = 52.
    ExpectRects(info.back, info.nBack, back, reply, 36 + 8 * std::uint64_t{front});
    info.Free();
    return {{4, c.arg1}, {8, c.arg2}};
}

void FitDrawableInfo(Bytes &reply) {
    if (LengthWord(reply) < 1) return;  // not even the fixed part
    const std::uint64_t room = DataBytes(reply, 1);
    // The front count is lowered first and read again for the back count, so the subtraction
    // cannot go below zero. With 24 bytes of room, a front count of 2 stays and a back count of 4
    // becomes 1; a front count of 5 becomes 3 and leaves 0 for the back.
    FitCount(reply, 24, room, 8);
    FitCount(reply, 32, room - 8 * std::uint64_t{Get32(reply, 24)}, 8);
}

Fields GetDeviceInfo(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    drm_handle_t fb = kUntouchedU;
    int origin = kUntouched, size = kUntouched, stride = kUntouched, privateSize = kUntouched;
    void *priv = kUntouchedString;
    const Bool ok =
        XF86DRIGetDeviceInfo(dpy, Screen(c), &fb, &origin, &size, &stride, &privateSize, &priv);
    if (reply.empty() || !ok) {
        if (!reply.empty()) {
            const std::uint32_t n = Get32(reply, 28);
            // The size is handed back as an int, so a count above INT_MAX may be refused even if
            // the rest of the reply is in order.
            ExpectTakenWhenWhole(ok, n <= INT_MAX && (LengthWord(reply) == 0 ||
                                                      Pad4(n) <= DataBytes(reply, 0)));
        }
        ExpectFailed(ok, fb == kUntouchedU && origin == kUntouched && size == kUntouched &&
                              stride == kUntouched && privateSize == kUntouched &&
                              priv == kUntouchedString);
        return {{4, c.arg1}};
    }
    Expect(fb == Get32(reply, 8) && origin == static_cast<int>(Get32(reply, 16)) &&
               size == static_cast<int>(Get32(reply, 20)) &&
               stride == static_cast<int>(Get32(reply, 24)),
           "the framebuffer differs from the reply's");
    const std::uint32_t n = Get32(reply, 28);
    Expect(privateSize == static_cast<int>(n), "the private size differs from the reply's");
    // The size still equals the reply's count when the length word is 0, though no block comes
    // with it. A count of 0 also means null here, where a string would be empty but present.
    if (LengthWord(reply) == 0 || n == 0) {
        Expect(priv == nullptr, "a reply without a private block gives one");
    } else {
        Expect(priv != nullptr && SameAsReply(priv, n, reply, 32),
               "the private block differs from the reply's");
    }
    std::free(priv);
    return {{4, c.arg1}};
}

Fields AuthConnection(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    const Bool ok = XF86DRIAuthConnection(dpy, Screen(c), c.arg2);
    // An X error and a reply word of 0 both mean False. The comparison is between integers, so a
    // success must be exactly 1, not just nonzero.
    Expect(ok == (!reply.empty() && Get32(reply, 8) != 0),
           "True unless the reply says authenticated");
    return {{4, c.arg1}, {8, c.arg2}};
}

// Requests without a reply; their answer is an X error, which arrives later.
Fields CloseConnection(Display *dpy, const FuzzCase &c, const Bytes &) {
    // The call returns once the request is queued, so it gives True even though the server will
    // answer with an error.
    Expect(XF86DRICloseConnection(dpy, Screen(c)), "a queued request gives False");
    return {{4, c.arg1}};
}

Fields DestroyContext(Display *dpy, const FuzzCase &c, const Bytes &) {
    Expect(XF86DRIDestroyContext(dpy, Screen(c), c.arg2), "a queued request gives False");
    return {{4, c.arg1}, {8, c.arg2}};
}

Fields DestroyDrawable(Display *dpy, const FuzzCase &c, const Bytes &) {
    Expect(XF86DRIDestroyDrawable(dpy, Screen(c), c.arg2), "a queued request gives False");
    return {{4, c.arg1}, {8, c.arg2}};
}

// ---- zelext ----

bool ZelRectsFit(const Bytes &reply) {
    // The rectangles start at byte 44, after three extra words. Without the length test a shorter
    // reply with a count of 0 would pass as whole, since 0 bytes fit in 0.
    return LengthWord(reply) >= 3 && 8 * std::uint64_t{Get32(reply, 16)} <= DataBytes(reply, 3);
}

// The fields of an accepted DrawableInfo reply and its rectangles; the node
// name is checked by the caller.
void ExpectZelInfo(const xct::ZelInfo &info, const Bytes &reply) {
    Expect(reply.size() >= 44, "a reply without its whole fixed part is taken");
    Expect(info.x == I16(reply, 8) && info.y == I16(reply, 10) && info.w == I16(reply, 12) &&
               info.h == I16(reply, 14) && info.relX == I16(reply, 20) &&
               info.relY == I16(reply, 22),
           "the geometry differs from the reply's");
    // The word at byte 36, between stride and phy, is the node name. It is left out because one
    // caller expects the name itself and the other a handle.
    Expect(info.alignedWidth == Get32(reply, 24) && info.alignedHeight == Get32(reply, 28) &&
               info.stride == Get32(reply, 32) && info.phy == Get32(reply, 40),
           "the video memory differs from the reply's");
    ExpectRects(info.rects, info.n, Get32(reply, 16), reply, 44);
}

Fields ZelDrawableInfo(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    xct::ZelInfo info;
    const Bool ok = info.Get(dpy, c.arg2, Screen(c));
    if (reply.empty() || !ok) {
        if (!reply.empty()) ExpectTakenWhenWhole(ok, ZelRectsFit(reply));
        ExpectFailed(ok, info.Untouched());
    } else {
        ExpectZelInfo(info, reply);
        Expect(info.node == Get32(reply, 36), "the node name differs from the reply's");
        info.Free();
    }
    return {{4, c.arg1}, {8, c.arg2}};
}

// Gives back a node handle the call imported.
void Release(kwtUINT32 node) {
    kwsHAL_INTERFACE release{};
    release.command = kwvHAL_RELEASE_VIDEO_MEMORY;
    release.u.ReleaseVideoMemory.node = node;
    // Each import needs one release, as the process goes on to further inputs and kept handles
    // would pile up.
    Expect(kwoHAL_Call(nullptr, &release) == kwvSTATUS_OK, "the imported node cannot be released");
}

Fields ZelDrawableInfo2(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    // Taken before the call, so that a later difference shows whether the call imported a node.
    const std::size_t handles = orbemu::LiveHandles();
    xct::ZelInfo info;
    const Bool ok = info.Get2(dpy, c.arg2, Screen(c));
    if (reply.empty() || !ok) {
        if (!reply.empty()) ExpectTakenWhenWhole(ok, ZelRectsFit(reply));
        ExpectFailed(ok, info.Untouched());
        // Untouched outputs alone would not show an import whose handle was dropped, so the number
        // of live handles is compared as well.
        Expect(orbemu::LiveHandles() == handles, "a refused reply imported a node");
        return {{4, c.arg1}, {8, c.arg2}};
    }
    ExpectZelInfo(info, reply);
    const std::uint32_t name = Get32(reply, 36);
    if (name == 0) Expect(info.node == kUntouchedU, "no node name, yet the node output changed");
    // An unchanged number means nothing was imported. That is accepted even for a nonzero name,
    // and the handle is then not looked at.
    if (orbemu::LiveHandles() != handles) {
        // The name was one the HAL knows: the handle is this process's for it.
        const auto node = orbemu::Node(info.node);
        // Looks the handle up again to get its name: it must exist and carry the name from the
        // reply. This has to happen before Release, which gives the handle up.
        Expect(node && node->name == name, "the handle is not that of the named node");
        Release(info.node);
        Expect(orbemu::LiveHandles() == handles, "the imported node is still held");
    }
    info.Free();
    return {{4, c.arg1}, {8, c.arg2}};
}

// Needs no early return for a short reply: the count at byte 16 is within the first 32 bytes, and
// a length word below 3 gives no room, so the count becomes 0.
void FitZelInfo(Bytes &reply) { FitCount(reply, 16, DataBytes(reply, 3), 8); }

Fields FullScreenInfo(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    const int covered = ZELEXTFULLScreenInfo(dpy, Screen(c), c.arg2);
    // The call returns the answer itself and no status, so an error cannot be told from a reply
    // word of 0.
    Expect(covered == (reply.empty() ? 0 : static_cast<int>(Get32(reply, 8))),
           "the answer differs from the reply's word (0 for an error)");
    return {{4, c.arg1}, {8, c.arg2}};
}

Fields DrawableFlush(Display *dpy, const FuzzCase &c, const Bytes &) {
    Expect(ZELEXTDrawableFlush(dpy, c.arg1, c.arg2), "a queued request gives False");
    return {{4, c.arg1}, {8, c.arg2}};
}

Fields DrawableSetFlag(Display *dpy, const FuzzCase &c, const Bytes &) {
    // The flag is the second argument's complement, so that it differs from the drawable.
    Expect(ZELEXTDrawableSetFlag(dpy, c.arg1, c.arg2, ~c.arg2), "a queued request gives False");
    return {{4, c.arg1}, {8, c.arg2}, {12, ~c.arg2}};
}

// Counts here are in bytes, hence a unit of 1. The room is a multiple of 4, so the padded size
// fits too: a length word of 2 lowers a count of 100 to 8.
void FitOpenConnection(Bytes &reply) { FitCount(reply, 16, DataBytes(reply, 0), 1); }
void FitDriverName(Bytes &reply) { FitCount(reply, 20, DataBytes(reply, 0), 1); }
void FitDeviceInfo(Bytes &reply) { FitCount(reply, 28, DataBytes(reply, 0), 1); }

}  // namespace

// Built once, on first use. The order of the rows matters: the input's first byte picks one modulo
// 18, so byte 20 reaches row 2, XF86DRIOpenConnection, and adding or moving rows changes what a
// stored input calls. The request size includes the 4-byte header, so it ends 4 bytes after the
// last field offset the run function returns.
const std::vector<CallSpec> &Calls() {
    static const std::vector<CallSpec> calls = {
        {"XF86DRIQueryVersion", Extension::Dri, 0, 4, true, nullptr, 0, QueryVersion},
        {"XF86DRIQueryDirectRenderingCapable", Extension::Dri, 1, 8, true, nullptr, 0,
         QueryDirectRenderingCapable},
        {"XF86DRIOpenConnection", Extension::Dri, 2, 8, true, FitOpenConnection, 0, OpenConnection},
        {"XF86DRICloseConnection", Extension::Dri, 3, 8, false, nullptr, 0, CloseConnection},
        {"XF86DRIGetClientDriverName", Extension::Dri, 4, 8, true, FitDriverName, 0,
         GetClientDriverName},
        {"XF86DRICreateContextWithConfig", Extension::Dri, 5, 16, true, nullptr, 0,
         CreateContextWithConfig},
        {"XF86DRICreateContext", Extension::Dri, 5, 16, true, nullptr, 0, CreateContext},
        {"XF86DRIDestroyContext", Extension::Dri, 6, 12, false, nullptr, 0, DestroyContext},
        {"XF86DRICreateDrawable", Extension::Dri, 7, 12, true, nullptr, 0, CreateDrawable},
        {"XF86DRIDestroyDrawable", Extension::Dri, 8, 12, false, nullptr, 0, DestroyDrawable},
        {"XF86DRIGetDrawableInfo", Extension::Dri, 9, 12, true, FitDrawableInfo, 0, GetDrawableInfo},
        {"XF86DRIGetDeviceInfo", Extension::Dri, 10, 8, true, FitDeviceInfo, 0, GetDeviceInfo},
        {"XF86DRIAuthConnection", Extension::Dri, 11, 12, true, nullptr, 0, AuthConnection},
        {"ZELEXTDrawableFlush", Extension::Zelext, 2, 12, false, nullptr, 0, DrawableFlush},
        {"ZELEXTDrawableInfo", Extension::Zelext, 3, 12, true, FitZelInfo, 36, ZelDrawableInfo},
        {"ZELEXTDrawableInfo2", Extension::Zelext, 3, 12, true, FitZelInfo, 36, ZelDrawableInfo2},
        {"ZELEXTFULLScreenInfo", Extension::Zelext, 4, 12, true, nullptr, 0, FullScreenInfo},
        {"ZELEXTDrawableSetFlag", Extension::Zelext, 11, 16, false, nullptr, 0, DrawableSetFlag},
    };
    return calls;
}

}  // namespace fuzzreply
