// The reply fuzzer's XFree86-DRI calls.
#include <climits>

#include "call_outputs.h"
#include "fuzz_calls.h"
#include "reply_checks.h"
#include "xf86dri_client.h"

namespace fuzzreply {
namespace {

using emux::Extension;
using xct::kUntouched;
using xct::kUntouchedString;
using xct::kUntouchedU;

// The pattern of the calls with a reply: outputs start at marker values, an empty reply must make
// the call fail with the markers intact, and otherwise the outputs are compared with the reply's
// own bytes. An X reply has an 8-byte header, so its first field is at byte 8. The result lists
// byte offsets in the request with the values expected there; this request has no fields of its
// own.
Fields QueryVersion(Display *dpy, const FuzzCase &, const Bytes &reply) {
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
    return {};
}

Fields QueryDirectRenderingCapable(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    int capable = kUntouched;
    const Bool ok = XF86DRIQueryDirectRenderingCapable(dpy, Screen(c), &capable);
    if (reply.empty()) {
        ExpectFailed(ok, capable == kUntouched);
    } else {
        // The answer is a single byte, not a 32-bit word, so only byte 8 is compared.
        Expect(ok && capable == reply[8], "the answer differs from the reply's byte");
    }
    return {{4, c.arg1}};
}

Fields OpenConnection(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    drm_handle_t sarea = kUntouchedU;
    char *busId = kUntouchedString;
    const Bool ok = XF86DRIOpenConnection(dpy, Screen(c), &sarea, &busId);
    // A call can fail for two reasons: no reply came, or the reply was refused. A refusal is held
    // against whether the bus id, whose length is at byte 16, fits in the reply. Either way both
    // outputs must keep their markers, so a handle stored before the string proves bad would be
    // noticed.
    if (reply.empty() || !ok) {
        if (!reply.empty()) ExpectTakenWhenWhole(ok, StringFits(reply, 16));
        ExpectFailed(ok, sarea == kUntouchedU && busId == kUntouchedString);
    } else {
        Expect(sarea == Get32(reply, 8), "the shared-area handle differs from the reply's");
        ExpectString(busId, reply, 16);
        // The bus id is released with XFree, while the driver name in GetClientDriverName goes to
        // std::free; keep each with its own call.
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
        // The reply's words are unsigned and the outputs are int, so a word with its top bit set
        // is expected as a negative number.
        Expect(major == static_cast<int>(Get32(reply, 8)) &&
                   minor == static_cast<int>(Get32(reply, 12)) &&
                   patch == static_cast<int>(Get32(reply, 16)),
               "the driver's version differs from the reply's");
        ExpectString(name, reply, 20);
        std::free(name);
    }
    return {{4, c.arg1}};
}

// CreateContext and CreateContextWithConfig: the id is the caller's either way.
void ExpectContext(Bool ok, XID context, drm_context_t hw, const Bytes &reply) {
    // Checked before the reply is looked at, because the id must be handed back even when the call
    // fails; only the hardware context keeps its marker then.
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
    // The id handed back is also the value expected at byte 12 of the request, which ties the
    // output to what the server was told.
    return {{4, c.arg1}, {8, c.arg2}, {12, static_cast<std::uint32_t>(context)}};
}

Fields CreateContext(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    Visual visual{};
    // Only the visual's id is filled in. It is expected at byte 8, just where
    // CreateContextWithConfig expects its config number, and both calls are listed with the same
    // request number, 5.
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
        // The fixed part is 36 bytes, one word more than the basic 32-byte reply, hence the length
        // of at least 1, which is tested before byte 32 is read. Each rectangle takes 8 bytes: 2
        // front and 1 back need 24 bytes, so a length word of 7. The sum is made in 64 bits, since
        // counts of 0xFFFFFFFF and 1 would add up to 0 in 32.
        if (!reply.empty())
            ExpectTakenWhenWhole(ok, LengthWord(reply) >= 1 &&
                                         8 * (std::uint64_t{Get32(reply, 24)} + Get32(reply, 32)) <=
                                             DataBytes(reply, 1));
        ExpectFailed(ok, info.Untouched());
        return {{4, c.arg1}, {8, c.arg2}};
    }
    Expect(reply.size() >= 36, "a reply without its whole fixed part is taken");
    Expect(info.index == Get32(reply, 8) && info.stamp == Get32(reply, 12),
           "the table index or stamp differs from the reply's");
    Expect(info.x == I16(reply, 16) && info.y == I16(reply, 18) && info.w == I16(reply, 20) &&
               info.h == I16(reply, 22) && info.backX == I16(reply, 28) &&
               info.backY == I16(reply, 30),
           "the geometry differs from the reply's");
    const std::uint32_t front = Get32(reply, 24), back = Get32(reply, 32);
    ExpectRects(info.rects, info.n, front, reply, 36);
    // The back rectangles follow the front ones directly, so their start depends on the front
    // count: with 2 front rectangles they begin at byte 36 + 16 = 52.
    ExpectRects(info.back, info.nBack, back, reply, 36 + 8 * std::uint64_t{front});
    info.Free();
    return {{4, c.arg1}, {8, c.arg2}};
}

void FitDrawableInfo(Bytes &reply) {
    if (LengthWord(reply) < 1) return;  // not even the fixed part
    const std::uint64_t room = DataBytes(reply, 1);
    FitCount(reply, 24, room, 8);
    // The order matters. The second call reads the front count again after the first has fitted
    // it; a front count still larger than the room would make this unsigned subtraction wrap to a
    // huge value. With 40 bytes of room and 3 front rectangles, 16 bytes are left, enough for 2
    // back ones.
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
            // The size is handed back as an int, so anything above INT_MAX may be refused. A reply
            // with length 0 carries no block and is to be taken whatever size it states. Otherwise
            // the block counts with its padding to four bytes: a size of 5 needs 8 bytes of data.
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
    // The stated size and the block are judged apart: a reply of length 0 that states 100 gives a
    // private size of 100 and a null pointer.
    if (LengthWord(reply) == 0 || n == 0) {
        Expect(priv == nullptr, "a reply without a private block gives one");
    } else {
        Expect(priv != nullptr && SameAsReply(priv, n, reply, 32),
               "the private block differs from the reply's");
    }
    // Serves both branches, since freeing a null pointer does nothing.
    std::free(priv);
    return {{4, c.arg1}};
}

Fields AuthConnection(Display *dpy, const FuzzCase &c, const Bytes &reply) {
    const Bool ok = XF86DRIAuthConnection(dpy, Screen(c), c.arg2);
    // False stands both for no reply and for a reply whose word at byte 8 is 0. The call has no
    // other output, so there are no markers to check.
    Expect(ok == (!reply.empty() && Get32(reply, 8) != 0),
           "True unless the reply says authenticated");
    return {{4, c.arg1}, {8, c.arg2}};
}

// Requests without a reply; their answer is an X error, which arrives later.
Fields CloseConnection(Display *dpy, const FuzzCase &c, const Bytes &) {
    // The call returns once the request is queued, before the server has seen it, so True is
    // expected whatever the fuzz case holds.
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

// These three fit a byte count, so the unit is 1, and their data starts right after the basic 32
// bytes, so no extra word is skipped as in FitDrawableInfo. The offsets 16, 20 and 28 must match
// those the checks above read.
void FitOpenConnection(Bytes &reply) { FitCount(reply, 16, DataBytes(reply, 0), 1); }
void FitDriverName(Bytes &reply) { FitCount(reply, 20, DataBytes(reply, 0), 1); }
void FitDeviceInfo(Bytes &reply) { FitCount(reply, 28, DataBytes(reply, 0), 1); }

}  // namespace

// Each row gives the call's name, its extension, the request number, the request's size in bytes,
// whether a reply comes, the function that fits the reply's counts to its data (null where there
// are none), and the function that makes the call and checks it. The size must agree with the
// fields that function returns: CreateContext's last one is the word at byte 12, so its request
// has 16 bytes.
std::vector<CallSpec> DriCalls() {
    return {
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
    };
}

}  // namespace fuzzreply
