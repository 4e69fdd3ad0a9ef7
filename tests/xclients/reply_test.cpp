// Replies as the clients decode them: sign and zero extension, strings and
// blocks with their padding, clip lists, error replies, and the next round
// trip on the connection intact after each.
#include <cstdlib>
#include <cstring>
#include <functional>

#include "calls.h"
#include "orb_emu.h"
#include "xclient_fixture.h"
#include "xf86dri_client.h"
#include "zelext_client.h"

namespace xct {
namespace {

// Feeds chosen replies to the client libraries and checks the values they decode. ScriptReply and
// ScriptError take an extension and a request's minor number, and the matching client call that
// follows receives the scripted answer; a few tests change the emulated server's state instead.
// Offsets given to Reply count bytes from the start of the reply, whose first 8 bytes are the X
// header, and appended data follows the 32-byte fixed part. ExpectInStep comes after the calls
// because a reply read too short or too long would only show in the next round trip.
constexpr std::uint8_t kBadValue = 2, kBadAlloc = 11;

class XF86DRIReplies : public XClientTest {};
class ZelextReplies : public XClientTest {};

TEST_F(XF86DRIReplies, QueryVersionZeroExtendsTheMinorFields) {
    // The values have their top bits set to expose sign extension: 0xffff must give 65535, not -1,
    // and 0x8001 must give 32769, not -32767. The patch level is a full word; cut to 16 bits,
    // 0x12345 would become 0x2345.
    ScriptReply(Extension::Dri, 0, Reply().U16(8, 0xffff).U16(10, 0x8001).U32(12, 0x12345));
    int major = 0, minor = 0, patch = 0;
    ASSERT_TRUE(XF86DRIQueryVersion(dpy, &major, &minor, &patch));
    EXPECT_EQ(major, 65535);
    EXPECT_EQ(minor, 32769);
    EXPECT_EQ(patch, 0x12345);
    ExpectInStep();
}

TEST_F(XF86DRIReplies, DirectRenderingCapableIsOneByte) {
    for (bool capable : {true, false}) {
        SCOPED_TRACE(capable);
        // Changes one field of a copy and stores it back, so the rest of the screen's description
        // stays as it was.
        emux::DriScreen s = server->Screen(0);
        s.directRenderingCapable = capable;
        server->SetScreen(0, s);
        int isCapable = kUntouched;
        ASSERT_TRUE(XF86DRIQueryDirectRenderingCapable(dpy, 0, &isCapable));
        EXPECT_EQ(isCapable, capable ? 1 : 0);
    }
    // The pad bytes after it are not part of the answer.
    ScriptReply(Extension::Dri, 1, Reply().U8(8, 1).U8(9, 0xff).U16(10, 0xffff));
    int isCapable = kUntouched;
    ASSERT_TRUE(XF86DRIQueryDirectRenderingCapable(dpy, 0, &isCapable));
    EXPECT_EQ(isCapable, 1);
    ExpectInStep();
}

TEST_F(XF86DRIReplies, OpenConnectionReadsTheBusIdAndItsPadding) {
    struct Case {
        const char *name;
        Reply reply;
        const char *busId;  // null: none expected
    };
    const Case cases[] = {
        {"length 0", Reply().U32(8, 0x1000).U32(12, 0xdeadbeef).U32(16, 0), nullptr},
        {"5 bytes, 3 of padding",
         Reply().U32(8, 0x2000).U32(12, 0xdeadbeef).U32(16, 5).Append("PCI:1"), "PCI:1"},
        {"4 bytes, no padding", Reply().U32(8, 0x3000).U32(12, 0xdeadbeef).U32(16, 4).Append("abcd"),
         "abcd"},
        {"9 bytes", Reply().U32(8, 0x4000).U32(12, 0xdeadbeef).U32(16, 9).Append("PCI:2:0:0"),
         "PCI:2:0:0"},
    };
    // Rises by 0x1000 a case in step with the table, so a new case must continue the sequence. The
    // 0xdeadbeef word beside each handle must not appear in the result.
    std::uint32_t expectedHandle = 0x1000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptReply(Extension::Dri, 2, c.reply);
        drm_handle_t handle = 0;
        // Starting from the marker shows that a length of 0 makes the client store null, not
        // merely leave the pointer alone.
        char *busId = kUntouchedString;
        ASSERT_TRUE(XF86DRIOpenConnection(dpy, 0, &handle, &busId));
        EXPECT_EQ(handle, expectedHandle) << "the high word is not used";
        expectedHandle += 0x1000;
        if (!c.busId) {
            EXPECT_EQ(busId, nullptr);
        } else {
            ASSERT_NE(busId, nullptr);
            EXPECT_STREQ(busId, c.busId);
            // The reply carries no terminator; \"abcd\" fills its 4 bytes exactly, so the client
            // has to add the zero itself.
            EXPECT_EQ(busId[std::strlen(c.busId)], '\0');
            XFree(busId);
        }
        // Run after each case, since padding goes wrong by length: 5 bytes travel as 8, and 3 left
        // unread would be taken for the start of the next reply.
        ExpectInStep();
    }
}

TEST_F(XF86DRIReplies, ClientDriverNameAndVersions) {
    emux::DriScreen s = server->Screen(0);
    s.clientDriverName = "orbdrv";  // 6 bytes and 2 of padding
    // Three different numbers, so that swapped fields would be noticed.
    s.ddxMajor = 3, s.ddxMinor = 2, s.ddxPatch = 1;
    server->SetScreen(0, s);
    int major = 0, minor = 0, patch = 0;
    char *name = nullptr;
    ASSERT_TRUE(XF86DRIGetClientDriverName(dpy, 0, &major, &minor, &patch, &name));
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 2);
    EXPECT_EQ(patch, 1);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "orbdrv");
    XFree(name);
    ExpectInStep();

    // The word at offset 20 is the name's length. With 0 no string follows, yet the three version
    // words must still be decoded.
    ScriptReply(Extension::Dri, 4, Reply().U32(8, 7).U32(12, 8).U32(16, 9).U32(20, 0));
    // Set to the marker again, so that the null below must have been written by this call.
    name = kUntouchedString;
    ASSERT_TRUE(XF86DRIGetClientDriverName(dpy, 0, &major, &minor, &patch, &name));
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(major, 7);
    EXPECT_EQ(minor, 8);
    EXPECT_EQ(patch, 9);
    ExpectInStep();
}

TEST_F(XF86DRIReplies, GetDrawableInfoSignExtendsAndReadsFrontThenBack) {
    const std::vector<drm_clip_rect_t> front = {{1, 2, 3, 4}, {10, 20, 30, 40}};
    const std::vector<drm_clip_rect_t> back = {{100, 200, 300, 400}};
    // The arguments are the front and back counts, and the rectangles are appended in that order.
    // The index, stamp and geometry expected below are fixed inside DrawableInfoReply, so the two
    // must be changed together.
    ScriptReply(Extension::Dri, 9, DrawableInfoReply(2, 1).Rects(front).Rects(back));
    DriInfo info;
    ASSERT_TRUE(info.Get(dpy, 0x1234));
    EXPECT_EQ(info.index, 7u);
    EXPECT_EQ(info.stamp, 0x01020304u);
    // Positions and sizes are signed 16-bit fields: zero extension would turn -10 into 65526.
    EXPECT_EQ(info.x, -10);
    EXPECT_EQ(info.y, -1);
    EXPECT_EQ(info.w, 300);
    // The lowest 16-bit value, which would come out as 32768 without sign extension.
    EXPECT_EQ(info.h, -32768);
    EXPECT_EQ(info.backX, -3);
    EXPECT_EQ(info.backY, 4);
    // Both counts are asserted before the lists are indexed.
    ASSERT_EQ(info.n, 2);
    ASSERT_EQ(info.nBack, 1);
    EXPECT_TRUE(SameRect(info.rects[0], front[0]));
    EXPECT_TRUE(SameRect(info.rects[1], front[1]));
    // Tells the lists apart: a client that took the back list first would have 1,2,3,4 here.
    EXPECT_TRUE(SameRect(info.back[0], back[0]));
    info.Free();
    ExpectInStep();
}

TEST_F(XF86DRIReplies, GetDrawableInfoWithoutRectanglesGivesNullLists) {
    ScriptReply(Extension::Dri, 9, DrawableInfoReply(0, 0));
    DriInfo info;
    ASSERT_TRUE(info.Get(dpy, 0x1234));
    EXPECT_EQ(info.n, 0);
    EXPECT_EQ(info.nBack, 0);
    // With a count of 0 there is no allocation to hand over, so this test has nothing to free.
    EXPECT_EQ(info.rects, nullptr);
    EXPECT_EQ(info.back, nullptr);
    ExpectInStep();
}

TEST_F(XF86DRIReplies, GetDeviceInfoReadsTheBlockAndItsPadding) {
    struct Case {
        const char *name;
        std::vector<std::uint8_t> block;
        bool sendLength;  // false: length word 0, no block
    };
    const Case cases[] = {
        {"6 bytes, 2 of padding", {1, 2, 3, 4, 5, 6}, true},
        {"8 bytes", {9, 8, 7, 6, 5, 4, 3, 2}, true},
        {"length 0", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The word at offset 28 is the block's length without padding: the first case says 6
        // although 8 bytes travel.
        Reply r = Reply()
                      .U32(8, 0x81000000)
                      .U32(12, 0xdeadbeef)
                      .U32(16, 0x40)
                      .U32(20, 0x12c000)
                      .U32(24, 2560)
                      .U32(28, std::uint32_t(c.block.size()));
        // Passed with an explicit length because the block is binary data, not a string.
        r.Append(c.block.data(), c.block.size());
        ScriptReply(Extension::Dri, 10, r);
        drm_handle_t fb = 0;
        int origin = 0, size = 0, stride = 0, privSize = kUntouched;
        // The marker makes sure that an empty block yields a null pointer that the client really
        // stored.
        void *priv = kUntouchedString;
        ASSERT_TRUE(XF86DRIGetDeviceInfo(dpy, 0, &fb, &origin, &size, &stride, &privSize, &priv));
        EXPECT_EQ(fb, 0x81000000u) << "the high word is not used";
        EXPECT_EQ(origin, 0x40);
        EXPECT_EQ(size, 0x12c000);
        EXPECT_EQ(stride, 2560);
        // The caller is given the unpadded size, 6 and not 8 for the first case.
        EXPECT_EQ(privSize, int(c.block.size()));
        if (c.block.empty()) {
            EXPECT_EQ(priv, nullptr);
        } else {
            ASSERT_NE(priv, nullptr);
            EXPECT_EQ(std::memcmp(priv, c.block.data(), c.block.size()), 0);
            // The block now belongs to the caller. It is released inside the loop because each
            // case gets a new one.
            std::free(priv);
        }
        ExpectInStep();
    }
}

TEST_F(XF86DRIReplies, AuthConnectionIsTrueOnlyWhenAuthenticated) {
    // 0x100 has a zero low byte, so a client that looked only at that byte would answer false; the
    // whole word has to be tested.
    const std::pair<std::uint32_t, bool> cases[] = {{0, false}, {1, true}, {0x100, true}};
    for (const auto &[authenticated, result] : cases) {
        SCOPED_TRACE(authenticated);
        ScriptReply(Extension::Dri, 11, Reply().U32(8, authenticated));
        EXPECT_EQ(bool(XF86DRIAuthConnection(dpy, 0, 42)), result);
        ExpectInStep();
    }
}

TEST_F(XF86DRIReplies, CreateContextKeepsTheNewIdWhenTheServerRefuses) {
    // The server assigns major opcodes at run time, so the number is looked up instead of written
    // as a constant.
    const int major = CodesOf(dpy, Extension::Dri).major;
    XID previous = 0;
    // Xlib hands BadAlloc to no error handler while awaiting a reply; the
    // call fails all the same.
    for (std::uint8_t code : {kBadValue, kBadAlloc}) {
        SCOPED_TRACE(int(code));
        // Empties the log so that the single request expected below is the one from this pass.
        server->ClearRequests();
        ScriptError(Extension::Dri, 5, code);
        // The outputs behave differently on failure: the id is chosen by the client before sending
        // and stays stored, while the hardware context comes from the reply and must keep its
        // marker.
        XID ctx = 0;
        drm_context_t hw = kUntouchedU;
        EXPECT_FALSE(XF86DRICreateContextWithConfig(dpy, 0, 0, &ctx, &hw));
        EXPECT_NE(ctx, 0u);
        // A refused id is not handed out again on the next attempt.
        EXPECT_NE(ctx, previous);
        previous = ctx;
        EXPECT_EQ(hw, kUntouchedU);
        const auto sent = Sent(Extension::Dri);
        ASSERT_EQ(sent.size(), 1u);
        // The X request header takes 4 bytes, so offset 12 is the third word after it, which holds
        // the context id.
        EXPECT_EQ(Get32(sent[0].bytes, 12), ctx) << "the id kept is the one sent";
        if (code == kBadValue) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].errorCode, kBadValue);
            EXPECT_EQ(errors[0].requestCode, major);
            EXPECT_EQ(errors[0].minorCode, 5);
        } else {
            EXPECT_TRUE(errors.empty());
        }
        // The list is shared by both passes; a BadValue entry left in it would fail the BadAlloc
        // pass.
        errors.clear();
        ExpectInStep();
    }
    XID ctx = previous;
    drm_context_t hw = 0;

    // The server's own answer afterwards, with an id of its own.
    XID ctx2 = 0;
    // No error is scripted any more, so the server itself answers. Its single context shows that
    // the refused attempts created none.
    ASSERT_TRUE(XF86DRICreateContextWithConfig(dpy, 0, 0, &ctx2, &hw));
    EXPECT_NE(ctx2, ctx);
    ASSERT_EQ(server->Contexts().size(), 1u);
    EXPECT_EQ(server->Contexts()[0].hwContext, hw);
}

// An error reply in place of each reply: the call fails, writes nothing, and
// the connection goes on.
TEST_F(XF86DRIReplies, ErrorRepliesLeaveOutputsUntouched) {
    struct Case {
        const char *name;
        Extension extension;
        int minor;
        // Takes no argument: the lambdas capture nothing and use the fixture's dpy directly, which
        // works only while that is a static member.
        std::function<bool()> failsUntouched;
    };
    const Case cases[] = {
        {"QueryVersion", Extension::Dri, 0,
         [] {
             int a = kUntouched, b = kUntouched, c = kUntouched;
             return !XF86DRIQueryVersion(dpy, &a, &b, &c) && a == kUntouched && b == kUntouched &&
                    c == kUntouched;
         }},
        {"QueryDirectRenderingCapable", Extension::Dri, 1,
         [] {
             int a = kUntouched;
             return !XF86DRIQueryDirectRenderingCapable(dpy, 0, &a) && a == kUntouched;
         }},
        {"OpenConnection", Extension::Dri, 2,
         [] {
             drm_handle_t h = kUntouchedU;
             char *s = kUntouchedString;
             return !XF86DRIOpenConnection(dpy, 0, &h, &s) && h == kUntouchedU &&
                    s == kUntouchedString;
         }},
        {"GetClientDriverName", Extension::Dri, 4,
         [] {
             int a = kUntouched, b = kUntouched, c = kUntouched;
             char *s = kUntouchedString;
             return !XF86DRIGetClientDriverName(dpy, 0, &a, &b, &c, &s) && a == kUntouched &&
                    b == kUntouched && c == kUntouched && s == kUntouchedString;
         }},
        {"CreateDrawable", Extension::Dri, 7,
         [] {
             drm_drawable_t h = kUntouchedU;
             return !XF86DRICreateDrawable(dpy, 0, 0x1234, &h) && h == kUntouchedU;
         }},
        {"GetDrawableInfo", Extension::Dri, 9,
         [] {
             DriInfo info;
             return !info.Get(dpy, 0x1234) && info.Untouched();
         }},
        {"GetDeviceInfo", Extension::Dri, 10,
         [] {
             drm_handle_t h = kUntouchedU;
             int a = kUntouched, b = kUntouched, c = kUntouched, d = kUntouched;
             void *p = kUntouchedString;
             return !XF86DRIGetDeviceInfo(dpy, 0, &h, &a, &b, &c, &d, &p) && h == kUntouchedU &&
                    a == kUntouched && b == kUntouched && c == kUntouched && d == kUntouched &&
                    p == kUntouchedString;
         }},
        {"AuthConnection", Extension::Dri, 11, [] { return !XF86DRIAuthConnection(dpy, 0, 1); }},
        {"zelext DrawableInfo", Extension::Zelext, 3,
         [] {
             // Calls the client function directly and gives each of the outputs its own variable,
             // so that a write to a single one is caught.
             int x = kUntouched, y = kUntouched, w = kUntouched, h = kUntouched, n = kUntouched,
                 rx = kUntouched, ry = kUntouched;
             unsigned aw = kUntouchedU, ah = kUntouchedU, st = kUntouchedU, node = kUntouchedU,
                      phy = kUntouchedU;
             drm_clip_rect_t *r = kUntouchedRects;
             return !ZELEXTDrawableInfo(dpy, 0, 0x1234, &x, &y, &w, &h, &n, &r, &rx, &ry, &aw, &ah,
                                        &st, &node, &phy) &&
                    x == kUntouched && y == kUntouched && w == kUntouched && h == kUntouched &&
                    n == kUntouched && rx == kUntouched && ry == kUntouched && aw == kUntouchedU &&
                    ah == kUntouchedU && st == kUntouchedU && node == kUntouchedU &&
                    phy == kUntouchedU && r == kUntouchedRects;
         }},
        {"zelext FULLScreenInfo", Extension::Zelext, 4,
         [] { return ZELEXTFULLScreenInfo(dpy, 0, 0x1234) == 0; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Looked up per case, because the two extensions have different major opcodes.
        const int major = CodesOf(dpy, c.extension).major;
        ScriptError(c.extension, c.minor, kBadValue);
        EXPECT_TRUE(c.failsUntouched());
        // The return value alone would not do for FULLScreenInfo, where 0 is also a normal answer;
        // the one recorded error shows that the scripted failure arrived.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].errorCode, kBadValue);
        EXPECT_EQ(errors[0].requestCode, major);
        // The error names the request within the extension, which ties it to the call of this
        // case.
        EXPECT_EQ(errors[0].minorCode, c.minor);
        // Cleared before the next case, which again expects exactly one error.
        errors.clear();
        ExpectInStep();
    }
}

TEST_F(ZelextReplies, DrawableInfoSignExtendsAndReadsTheRectangles) {
    const std::vector<drm_clip_rect_t> rects = {{0, 0, 10, 10}, {10, 0, 95, 7}, {1, 2, 3, 4}};
    // The arguments are the rectangle count and the node name. The other values expected below are
    // fixed inside ZelInfoReply.
    ScriptReply(Extension::Zelext, 3, ZelInfoReply(3, 0x55).Rects(rects));
    ZelInfo info;
    ASSERT_TRUE(info.Get(dpy, 0x1234));
    // Signed 16-bit again: without sign extension -5 would read as 65531.
    EXPECT_EQ(info.x, -5);
    EXPECT_EQ(info.y, 7);
    EXPECT_EQ(info.w, 100);
    EXPECT_EQ(info.h, 50);
    EXPECT_EQ(info.relX, 2);
    EXPECT_EQ(info.relY, -1);
    EXPECT_EQ(info.alignedWidth, 112u);
    EXPECT_EQ(info.alignedHeight, 52u);
    EXPECT_EQ(info.stride, 448u);
    EXPECT_EQ(info.node, 0x55u);
    // The top bit is set, so the address must be kept as an unsigned word.
    EXPECT_EQ(info.phy, 0x80001000u);
    // The count guards the loop below, which indexes exactly three rectangles and also checks that
    // their order is kept.
    ASSERT_EQ(info.n, 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(SameRect(info.rects[i], rects[i])) << i;
    info.Free();
    ExpectInStep();
}

TEST_F(ZelextReplies, DrawableInfoWithoutRectanglesGivesNull) {
    // The node name is still given, so an empty list is tested apart from a missing node.
    ScriptReply(Extension::Zelext, 3, ZelInfoReply(0, 0x55));
    ZelInfo info;
    ASSERT_TRUE(info.Get(dpy, 0x1234));
    EXPECT_EQ(info.n, 0);
    EXPECT_EQ(info.rects, nullptr);
    ExpectInStep();
}

TEST_F(ZelextReplies, DrawableInfo2ImportsTheNodeItNames) {
    // No node: *backNode stays as it was and the HAL is not asked.
    ScriptReply(Extension::Zelext, 3, ZelInfoReply(0, 0));
    // The HAL's counter runs on across calls, so both halves of this test compare with its value
    // here.
    const auto importsBefore = orbemu::Calls(orbemu::Op::Import);
    ZelInfo none;
    ASSERT_TRUE(none.Get2(dpy, 0x1234));
    EXPECT_EQ(none.node, kUntouchedU);
    EXPECT_EQ(orbemu::Calls(orbemu::Op::Import), importsBefore);
    // The rest of the reply is decoded even though there is no node to import.
    EXPECT_EQ(none.w, 100);
    ExpectInStep();

    // A node exported by the X driver: this process's handle of it.
    const kwtUINT32 name = orbemu::CreateVideoMemory(4096);
    // A name of 0 would mean no node, as in the first half, and the import would not be tested at
    // all.
    ASSERT_NE(name, 0u);
    ScriptReply(Extension::Zelext, 3, ZelInfoReply(0, name));
    ZelInfo named;
    ASSERT_TRUE(named.Get2(dpy, 0x1234));
    // Exactly one import for one description.
    EXPECT_EQ(orbemu::Calls(orbemu::Op::Import), importsBefore + 1);
    ASSERT_NE(named.node, kUntouchedU);
    const auto node = orbemu::Node(named.node);
    ASSERT_TRUE(node.has_value());
    // The handle is looked up in the HAL because its number need not equal the name in the reply.
    EXPECT_EQ(node->name, name);
    ExpectInStep();
}

TEST_F(ZelextReplies, FullScreenInfoIsTheCoveredWord) {
    // The window fills the screen in both passes of the loop, so the differing answers must come
    // from the server's flag, not from the window's size.
    const Window win = MakeWindow(0, 0, 0, kScreen0Width, kScreen0Height);
    for (bool covered : {true, false}) {
        SCOPED_TRACE(covered);
        server->SetFullScreenCovered(std::uint32_t(win), covered);
        EXPECT_EQ(ZELEXTFULLScreenInfo(dpy, 0, win) != 0, covered);
    }
    // The word is returned whole: reducing it to 0 or 1, or to 16 bits as 0x5678, would fail here.
    ScriptReply(Extension::Zelext, 4, Reply().U32(8, 0x12345678));
    EXPECT_EQ(ZELEXTFULLScreenInfo(dpy, 0, win), 0x12345678);
    ExpectInStep();
}

}  // namespace
}  // namespace xct
