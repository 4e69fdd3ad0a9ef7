// Replies whose counts and lengths disagree with their length word.  A reply
// whose data cannot be there is refused with the outputs untouched; a reply
// longer than its counts need is read as the counts say.  Either way nothing
// past the reply is read (ASan and Xlib's own checks would stop the program)
// and the connection stays in step: the next replies decode intact.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "calls.h"
#include "orb_emu.h"
#include "xclient_fixture.h"
#include "xf86dri_client.h"
#include "zelext_client.h"

namespace xct {
namespace {

// Each case scripts one reply for the extension and request it expects, makes the client call that
// consumes it, and ends with ExpectInStep to show that the connection survived. Length words count
// four-byte units beyond the 32 bytes that every X reply has, and the sums in the tests follow
// from that.
class XClientHostileReplies : public XClientTest {};

// The filler is nonzero, so bytes read by mistake do not pass for zeroed memory or a string's end.
// It takes the reply by non-const reference, which is why callers name the reply before adding
// junk.
Reply &Junk(Reply &r, std::size_t n) {
    const std::string junk(n, '\xee');
    return r.Append(junk);
}

TEST_F(XClientHostileReplies, ClipListsThatDoNotFitTheReplyAreRefused) {
    struct Case {
        const char *name;
        // The fixed part is 36 bytes, which takes a length of 1, and each rectangle adds 2. So 2 +
        // 1 rectangles need 1 + 6 = 7, and a length of 5 has room for only two.
        std::uint32_t front, back, length;
    };
    // Several counts are chosen to vanish in 32-bit arithmetic: 0x20000000 x 8 is 2^32, and
    // 0x20000000 + 0xe0000000 is 2^32 as well, so both wrap to 0. A size check done in 32 bits
    // would let them through.
    const Case cases[] = {
        {"0xFFFFFFFF front rectangles, none sent", 0xffffffffu, 0, 1},
        {"0x20000000 front rectangles, one sent", 0x20000000u, 0, 3},
        {"0xFFFFFFFF back rectangles, one sent", 0, 0xffffffffu, 3},
        {"0x20000000 of each: 8 x count wraps 32 bits", 0x20000000u, 0x20000000u, 5},
        {"counts summing to 2^32", 0x20000000u, 0xe0000000u, 1},
        {"2 + 1 rectangles, room for 2", 2, 1, 5},
        {"fixed part cut short", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptReply(Extension::Dri, 9, DrawableInfoReply(c.front, c.back).Length(c.length));
        DriInfo info;
        EXPECT_FALSE(info.Get(dpy, 0x1234));
        EXPECT_TRUE(info.Untouched());
        ExpectInStep();
    }
}

TEST_F(XClientHostileReplies, ZelextRectanglesThatDoNotFitTheReplyAreRefused) {
    struct Case {
        const char *name;
        // Here the fixed part is 44 bytes, a length of 3, so three rectangles need 3 + 6 = 9 and a
        // length of 7 holds two.
        std::uint32_t count, length;
    };
    const Case cases[] = {
        {"0xFFFFFFFF rectangles, none sent", 0xffffffffu, 3},
        {"0x20000000 rectangles, one sent", 0x20000000u, 5},
        {"3 rectangles, room for 2", 3, 7},
        {"fixed part cut short", 0, 2},
    };
    // The reply names memory that exists, so a client that imported the node before checking the
    // rectangles would have something to import. The count taken next is the baseline for the
    // check after the loop.
    const kwtUINT32 name = orbemu::CreateVideoMemory(4096);
    const auto imports = orbemu::Calls(orbemu::Op::Import);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptReply(Extension::Zelext, 3, ZelInfoReply(c.count, name).Length(c.length));
        ZelInfo info;
        EXPECT_FALSE(info.Get(dpy, 0x1234));
        EXPECT_TRUE(info.Untouched());
        // Scripted again because the first call consumed its reply; both entry points are answered
        // under the same request number, 3.
        ScriptReply(Extension::Zelext, 3, ZelInfoReply(c.count, name).Length(c.length));
        ZelInfo info2;
        EXPECT_FALSE(info2.Get2(dpy, 0x1234));
        EXPECT_TRUE(info2.Untouched());
        ExpectInStep();
    }
    EXPECT_EQ(orbemu::Calls(orbemu::Op::Import), imports) << "nothing imported from a refused reply";
}

TEST_F(XClientHostileReplies, StringsAndBlocksThatDoNotFitTheReplyAreRefused) {
    struct Case {
        const char *name;
        int minor;
        // These replies have 32 fixed bytes, so the length covers the data alone. A bus id of 9
        // bytes pads to 12 and needs 3 units, one more than it gets; 0xFFFFFFFD + 3 is 2^32, which
        // wraps to 0 when padded in 32 bits.
        std::uint32_t count, length;
    };
    const Case cases[] = {
        {"bus id of 0xFFFFFFFF bytes", 2, 0xffffffffu, 2},
        {"bus id of 0xFFFFFFFD bytes: padded, its size wraps 32 bits", 2, 0xfffffffdu, 1},
        {"bus id of 9 bytes, room for 8", 2, 9, 2},
        {"driver name of 0x7FFFFFFF bytes", 4, 0x7fffffffu, 1},
        {"driver name of 5 bytes, room for 4", 4, 5, 1},
        {"device block of 0xFFFFFFFF bytes", 10, 0xffffffffu, 1},
        {"device block of 6 bytes, room for 4", 10, 6, 1},
        {"device block too large for its int, length 0", 10, 0x80000000u, 0},
    };
    // Offset of the count in each reply.
    auto countOffset = [](int minor) { return minor == 2 ? 16 : minor == 4 ? 20 : 28; };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every field starts with a recognisable nonzero value, so one stored before the check
        // would show in the outputs. The count then overwrites the field at its own offset, 16, 20
        // or 28.
        Reply r = Reply().U32(8, 0x1111).U32(12, 0x2222).U32(16, 0x3333).U32(20, 0x4444);
        r.U32(std::size_t(countOffset(c.minor)), c.count);
        // As many bytes follow as the length word announces, so the count is the only part of the
        // reply that is wrong.
        Junk(r, 4 * std::size_t{c.length}).Length(c.length);
        ScriptReply(Extension::Dri, c.minor, r);
        if (c.minor == 2) {
            drm_handle_t h = kUntouchedU;
            char *s = kUntouchedString;
            EXPECT_FALSE(XF86DRIOpenConnection(dpy, 0, &h, &s));
            EXPECT_EQ(h, kUntouchedU);
            EXPECT_EQ(s, kUntouchedString);
        } else if (c.minor == 4) {
            int a = kUntouched, b = kUntouched, v = kUntouched;
            char *s = kUntouchedString;
            EXPECT_FALSE(XF86DRIGetClientDriverName(dpy, 0, &a, &b, &v, &s));
            EXPECT_TRUE(a == kUntouched && b == kUntouched && v == kUntouched);
            EXPECT_EQ(s, kUntouchedString);
        } else {
            drm_handle_t h = kUntouchedU;
            int o = kUntouched, sz = kUntouched, st = kUntouched, ps = kUntouched;
            void *p = kUntouchedString;
            EXPECT_FALSE(XF86DRIGetDeviceInfo(dpy, 0, &h, &o, &sz, &st, &ps, &p));
            EXPECT_EQ(h, kUntouchedU);
            EXPECT_TRUE(o == kUntouched && sz == kUntouched && st == kUntouched &&
                        ps == kUntouched);
            EXPECT_EQ(p, kUntouchedString);
        }
        ExpectInStep();
    }
}

TEST_F(XClientHostileReplies, LongerRepliesAreReadAsTheirCountsSay) {
    const drm_clip_rect_t a{1, 2, 3, 4}, b{5, 6, 7, 8};
    {
        SCOPED_TRACE("GetDrawableInfo");
        Reply r = DrawableInfoReply(1, 1).Rects({a}).Rects({b});
        // The length is 1 for the rest of the fixed part, 4 for the two rectangles and 5 for the
        // 20 bytes of junk.
        ScriptReply(Extension::Dri, 9, Junk(r, 20).Length(1 + 4 + 5));
        DriInfo info;
        ASSERT_TRUE(info.Get(dpy, 0x1234));
        ASSERT_EQ(info.n, 1);
        ASSERT_EQ(info.nBack, 1);
        EXPECT_TRUE(SameRect(info.rects[0], a));
        EXPECT_TRUE(SameRect(info.back[0], b));
        info.Free();
        ExpectInStep();
    }
    {
        SCOPED_TRACE("zelext DrawableInfo");
        Reply r = ZelInfoReply(1, 0).Rects({a});
        // That is 3 units of fixed part, 2 for the rectangle and 3 for the 12 bytes of junk.
        ScriptReply(Extension::Zelext, 3, Junk(r, 12).Length(3 + 2 + 3));
        ZelInfo info;
        ASSERT_TRUE(info.Get(dpy, 0x1234));
        ASSERT_EQ(info.n, 1);
        EXPECT_TRUE(SameRect(info.rects[0], a));
        EXPECT_EQ(info.phy, 0x80001000u);
        info.Free();
        ExpectInStep();
    }
    {
        SCOPED_TRACE("OpenConnection");
        // The three letters and 13 bytes of junk make 16 bytes, a length of 4. The junk begins
        // right behind the "c", where padding would be, so the comparison below passes only if the
        // client ends the string itself.
        Reply r = Reply().U32(8, 0x1000).U32(16, 3).Append("abc");
        ScriptReply(Extension::Dri, 2, Junk(r, 13).Length(4));
        drm_handle_t h = 0;
        char *s = nullptr;
        ASSERT_TRUE(XF86DRIOpenConnection(dpy, 0, &h, &s));
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, "abc");
        // Strings from the client go back through XFree, while the device block further down goes
        // to std::free.
        XFree(s);
        ExpectInStep();
    }
    {
        SCOPED_TRACE("GetClientDriverName");
        Reply r = Reply().U32(8, 1).U32(12, 2).U32(16, 3).U32(20, 3).Append("orb");
        // Three letters and nine bytes of junk fill 12 bytes, a length of 3, again with no zero
        // byte behind the name.
        ScriptReply(Extension::Dri, 4, Junk(r, 9).Length(3));
        int ma = 0, mi = 0, pa = 0;
        char *s = nullptr;
        ASSERT_TRUE(XF86DRIGetClientDriverName(dpy, 0, &ma, &mi, &pa, &s));
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, "orb");
        XFree(s);
        ExpectInStep();
    }
    {
        SCOPED_TRACE("GetDeviceInfo");
        const std::uint8_t block[4] = {0xde, 0xad, 0xbe, 0xef};
        Reply r = Reply().U32(8, 0x81000000).U32(28, 4).Append(block, 4);
        ScriptReply(Extension::Dri, 10, Junk(r, 8).Length(3));
        drm_handle_t h = 0;
        // Only the block and its size are checked here, so the other three outputs need no
        // starting value.
        int o, sz, st, ps = 0;
        void *p = nullptr;
        ASSERT_TRUE(XF86DRIGetDeviceInfo(dpy, 0, &h, &o, &sz, &st, &ps, &p));
        // The size is the reply's count of 4, not the 12 bytes that its length of 3 announces.
        EXPECT_EQ(ps, 4);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::memcmp(p, block, 4), 0);
        std::free(p);
        ExpectInStep();
    }
}

// Replies without data after their fixed part: whatever the server appends
// is dropped and the fields are read as usual.
TEST_F(XClientHostileReplies, DataAfterFixedRepliesIsDropped) {
    struct Case {
        const char *name;
        Extension extension;
        int minor;
        Reply reply;
        // Makes the call and compares what it decoded, so it may run only once its reply has been
        // scripted. The lambdas capture nothing and can use dpy only because the fixture's
        // connection is static.
        std::function<bool()> readsFields;
    };
    // The fields checked all lie within the first 32 bytes, so every unit of the length word is
    // surplus: a length of 2, say, announces 8 bytes that the client has to drop.
    const Case cases[] = {
        {"QueryVersion", Extension::Dri, 0, Reply().U16(8, 9).U16(10, 8).U32(12, 7).Length(2),
         [] {
             int a = 0, b = 0, c = 0;
             return XF86DRIQueryVersion(dpy, &a, &b, &c) && a == 9 && b == 8 && c == 7;
         }},
        {"QueryDirectRenderingCapable", Extension::Dri, 1, Reply().U8(8, 1).Length(1),
         [] {
             int a = 0;
             return XF86DRIQueryDirectRenderingCapable(dpy, 0, &a) && a == 1;
         }},
        {"CreateContextWithConfig", Extension::Dri, 5, Reply().U32(8, 0x77).Length(4),
         [] {
             XID ctx = 0;
             drm_context_t hw = 0;
             return XF86DRICreateContextWithConfig(dpy, 0, 0, &ctx, &hw) && hw == 0x77;
         }},
        {"CreateDrawable", Extension::Dri, 7, Reply().U32(8, 0x66).Length(1),
         [] {
             drm_drawable_t hw = 0;
             return XF86DRICreateDrawable(dpy, 0, 0x1234, &hw) && hw == 0x66;
         }},
        {"AuthConnection", Extension::Dri, 11, Reply().U32(8, 1).Length(2),
         [] { return XF86DRIAuthConnection(dpy, 0, 1) == True; }},
        {"FULLScreenInfo", Extension::Zelext, 4, Reply().U32(8, 5).Length(3),
         [] { return ZELEXTFULLScreenInfo(dpy, 0, 0x1234) == 5; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptReply(c.extension, c.minor, c.reply);
        EXPECT_TRUE(c.readsFields());
        ExpectInStep();
    }
}

// A length word of 0 means no bus id follows, whatever the count says:
// nothing is read.
TEST_F(XClientHostileReplies, BusIdCountWithoutDataGivesNoBusId) {
    // This one succeeds, unlike the bus ids refused earlier, whose lengths of 1 or 2 announced
    // data too short for their count.
    ScriptReply(Extension::Dri, 2, Reply().U32(8, 0x1000).U32(16, 5).Length(0));
    drm_handle_t h = 0;
    // Starts as the sentinel, so the null found below must have been written by the call.
    char *s = kUntouchedString;
    ASSERT_TRUE(XF86DRIOpenConnection(dpy, 0, &h, &s));
    EXPECT_EQ(h, 0x1000u);
    EXPECT_EQ(s, nullptr);
    ExpectInStep();
}

}  // namespace
}  // namespace xct
