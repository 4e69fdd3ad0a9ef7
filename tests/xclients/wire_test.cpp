// Requests as the server receives them: size, length field, opcodes and
// fields of every request the two clients send, and requests without a reply
// left queued by the call itself.  The requests name screen 1 of a
// two-screen server so that the screen field shows.
#include <cstdlib>
#include <functional>
#include <utility>

#include "xclient_fixture.h"
#include "xf86dri_client.h"
#include "zelext_client.h"

namespace xct {
namespace {

using Fields = std::vector<std::pair<std::size_t, std::uint32_t>>;  // CARD32 at an offset

// One row of a request table. The size is in bytes and covers the whole request, header included.
// The fields come from a function because some of the expected values exist only once the call has
// run: the context ID that CreateContextWithConfig writes to ctx would still be 0 if it were read
// while the table is built.
struct WireCase {
    const char *name;
    int minor;
    std::size_t size;
    bool hasReply;
    std::function<int()> call;
    int result;
    std::function<Fields()> fields;        // evaluated after the call
    std::function<void()> then = nullptr;  // the server's state afterwards
};

class XClientWire : public XClientTest {
protected:
    // Each case alone on the connection: exactly one request of the
    // extension reaches the server, as the table gives it.  A request with
    // no reply is still in the output buffer when the call returns, byte for
    // byte what the server receives with the next flush.
    static void Run(Extension e, const std::vector<WireCase> &cases) {
        // The server assigns the major opcode, so it is asked for here and compared with the first
        // byte of each request.
        const int major = CodesOf(dpy, e).major;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // The round trip empties the output buffer, and only then is the log cleared. In the
            // other order, a request still queued from setup could reach the log after the
            // clearing and be counted for this case.
            XSync(dpy, False);
            server->ClearRequests();
            EXPECT_EQ(c.call(), c.result);
            // Copied at once, because the XSync below sends the buffer and empties it.
            const std::vector<std::uint8_t> queued = Queued(dpy);
            if (c.hasReply) {
                // Waiting for a reply flushes the output buffer, so bytes left here would mean
                // that the call had queued something more after its request.
                EXPECT_TRUE(queued.empty());
            } else {
                EXPECT_EQ(queued.size(), c.size) << "a request without reply is queued, not sent";
            }
            // Sends a request that is still queued. As this is a round trip, the server has dealt
            // with the request by the time its log and state are read.
            XSync(dpy, False);
            const auto sent = Sent(e);
            // A failed ASSERT leaves Run, so the later rows are not tried, but the test body goes
            // on after its call to Run.
            ASSERT_EQ(sent.size(), 1u);
            const auto &bytes = sent[0].bytes;
            // Guards the reads below, since Get16 and Get32 do not check their offsets against the
            // vector's size.
            ASSERT_EQ(bytes.size(), c.size);
            EXPECT_EQ(bytes[0], major);
            EXPECT_EQ(bytes[1], c.minor);
            // The length field counts 4-byte words, header included: a 12-byte request such as
            // DestroyContext carries 3.
            EXPECT_EQ(Get16(bytes, 2), c.size / 4);
            for (const auto &[offset, value] : c.fields())
                EXPECT_EQ(Get32(bytes, offset), value) << "CARD32 at offset " << offset;
            if (!c.hasReply) {
                EXPECT_EQ(bytes, queued);
            }
            // An ASSERT that fails inside this function ends only the function; the loop goes on
            // with the next row.
            if (c.then) c.then();
        }
    }
};

// The rows run in order against one server state and depend on each other: both contexts must
// exist before they are destroyed, and the drawable is created, queried and then destroyed. Moving
// a row changes what the later state checks find.
TEST_F(XClientWire, XF86DRIRequests) {
    const Window win = MakeWindow(1, 5, 6, 50, 40);
    Visual *visual = DefaultVisual(dpy, 1);
    XID ctx = 0, ctx2 = 0;
    drm_context_t hwContext = 0;
    drm_drawable_t hwDrawable = 0;
    // An XID is an unsigned long in Xlib, 8 bytes wide on 64-bit Linux, but takes a CARD32 on the
    // wire, so it is narrowed before comparing.
    const std::uint32_t w = std::uint32_t(win);

    // The functions hold references to the locals above, which is how an ID written by one row
    // reaches the later ones. Those locals must outlive the call to Run.
    const std::vector<WireCase> cases = {
        {"QueryVersion", 0, 4, true,
         [&] {
             int a, b, c;
             return XF86DRIQueryVersion(dpy, &a, &b, &c);
         },
         True, [] { return Fields{}; }},
        {"QueryDirectRenderingCapable", 1, 8, true,
         [&] {
             int capable;
             return XF86DRIQueryDirectRenderingCapable(dpy, 1, &capable);
         },
         True, [] { return Fields{{4, 1}}; }},
        {"OpenConnection", 2, 8, true,
         [&] {
             drm_handle_t h;
             char *busId = nullptr;
             Bool ok = XF86DRIOpenConnection(dpy, 1, &h, &busId);
             // The string belongs to the caller, who gives it back with XFree; the clip rectangles
             // and the device's private data further down go back with free instead.
             XFree(busId);
             return ok;
         },
         True, [] { return Fields{{4, 1}}; }},
        {"GetClientDriverName", 4, 8, true,
         [&] {
             int a, b, c;
             char *name = nullptr;
             Bool ok = XF86DRIGetClientDriverName(dpy, 1, &a, &b, &c, &name);
             XFree(name);
             return ok;
         },
         True, [] { return Fields{{4, 1}}; }},
        {"CreateContextWithConfig", 5, 16, true,
         [&] { return XF86DRICreateContextWithConfig(dpy, 1, 0x2a, &ctx, &hwContext); }, True,
         [&] { return Fields{{4, 1}, {8, 0x2a}, {12, std::uint32_t(ctx)}}; },
         [&] {
             // The ID that the client put in the request and the handle it got from the reply must
             // both match what the server recorded.
             const auto contexts = server->Contexts();
             ASSERT_EQ(contexts.size(), 1u);
             EXPECT_EQ(contexts[0].id, ctx);
             EXPECT_EQ(contexts[0].screen, 1);
             EXPECT_EQ(contexts[0].configId, 0x2au);
             EXPECT_EQ(contexts[0].hwContext, hwContext);
         }},
        {"CreateContext", 5, 16, true,
         [&] { return XF86DRICreateContext(dpy, 1, visual, &ctx2, &hwContext); }, True,
         [&] {
             // The visual's ID travels at offset 8, where CreateContextWithConfig puts its config
             // number 0x2a. The two calls otherwise share one request form, minor opcode 5 and 16
             // bytes.
             return Fields{{4, 1}, {8, std::uint32_t(visual->visualid)}, {12, std::uint32_t(ctx2)}};
         },
         [&] {
             // The first context is still alive, so the new one needs an ID of its own and the
             // server now holds two.
             EXPECT_NE(ctx2, ctx);
             EXPECT_EQ(server->Contexts().size(), 2u);
         }},
        {"DestroyContext", 6, 12, false, [&] { return XF86DRIDestroyContext(dpy, 1, ctx); }, True,
         [&] { return Fields{{4, 1}, {8, std::uint32_t(ctx)}}; }},
        {"DestroyContext (second)", 6, 12, false,
         [&] { return XF86DRIDestroyContext(dpy, 1, ctx2); }, True,
         [&] { return Fields{{4, 1}, {8, std::uint32_t(ctx2)}}; },
         [&] { EXPECT_TRUE(server->Contexts().empty()); }},
        {"CreateDrawable", 7, 12, true,
         [&] { return XF86DRICreateDrawable(dpy, 1, win, &hwDrawable); }, True,
         [&] { return Fields{{4, 1}, {8, w}}; },
         [&] {
             const auto drawables = server->Drawables();
             ASSERT_EQ(drawables.size(), 1u);
             EXPECT_EQ(drawables[0].drawable, w);
             EXPECT_EQ(drawables[0].hwDrawable, hwDrawable);
         }},
        {"GetDrawableInfo", 9, 12, true,
         [&] {
             unsigned index, stamp;
             int x, y, width, height, n, bx, by, nb;
             drm_clip_rect_t *rects = nullptr, *back = nullptr;
             // The call's outputs are not checked in this table, only its result and the request
             // it sends.
             Bool ok = XF86DRIGetDrawableInfo(dpy, 1, win, &index, &stamp, &x, &y, &width, &height,
                                              &n, &rects, &bx, &by, &nb, &back);
             std::free(rects);
             std::free(back);
             return ok;
         },
         True, [&] { return Fields{{4, 1}, {8, w}}; }},
        {"DestroyDrawable", 8, 12, false, [&] { return XF86DRIDestroyDrawable(dpy, 1, win); }, True,
         [&] { return Fields{{4, 1}, {8, w}}; },
         [&] { EXPECT_TRUE(server->Drawables().empty()); }},
        {"GetDeviceInfo", 10, 8, true,
         [&] {
             drm_handle_t fb;
             int origin, size, stride, privSize;
             void *priv = nullptr;
             Bool ok = XF86DRIGetDeviceInfo(dpy, 1, &fb, &origin, &size, &stride, &privSize, &priv);
             std::free(priv);
             return ok;
         },
         True, [] { return Fields{{4, 1}}; }},
        // A magic no DRM client obtained: the server refuses it.
        {"AuthConnection", 11, 12, true,
         [&] { return XF86DRIAuthConnection(dpy, 1, 0x12345678u); }, False,
         [] { return Fields{{4, 1}, {8, 0x12345678u}}; }},
        {"CloseConnection", 3, 8, false, [&] { return XF86DRICloseConnection(dpy, 1); }, True,
         [] { return Fields{{4, 1}}; }},
    };
    Run(Extension::Dri, cases);
    ExpectInStep();
}

TEST_F(XClientWire, ZelextRequests) {
    const Window win = MakeWindow(1, 7, 8, 30, 20);
    // Needs no sync of its own: the round trips in Run send it ahead of the first zelext request.
    const Pixmap pix = XCreatePixmap(dpy, RootWindow(dpy, 1), 16, 16, 24);
    const std::uint32_t w = std::uint32_t(win), p = std::uint32_t(pix);

    // The table names a window in some rows and a pixmap in another, so both kinds of drawable are
    // covered. FULLScreenInfo is expected to return 0, and yet its request must have gone out and
    // the buffer must be empty after the call.
    const std::vector<WireCase> cases = {
        {"DrawableFlush", 2, 12, false, [&] { return ZELEXTDrawableFlush(dpy, 1, w); }, True,
         [&] { return Fields{{4, 1}, {8, w}}; },
         [&] {
             // Checked first because the next line dereferences it.
             ASSERT_TRUE(server->Zel(w));
             EXPECT_EQ(server->Zel(w)->flushes, 1u);
         }},
        {"DrawableSetFlag", 11, 16, false,
         [&] { return ZELEXTDrawableSetFlag(dpy, 1, p, 0x80000001u); }, True,
         [&] { return Fields{{4, 1}, {8, p}, {12, 0x80000001u}}; },
         [&] {
             ASSERT_TRUE(server->Zel(p));
             // The value has its highest and lowest bits set, so a flag word cut to 16 bits on the
             // way would not match.
             EXPECT_EQ(server->Zel(p)->flags, 0x80000001u);
         }},
        {"DrawableInfo", 3, 12, true,
         [&] {
             int x, y, width, height, n, rx, ry;
             unsigned aw, ah, stride, node, phy;
             drm_clip_rect_t *rects = nullptr;
             Bool ok = ZELEXTDrawableInfo(dpy, 1, win, &x, &y, &width, &height, &n, &rects, &rx,
                                          &ry, &aw, &ah, &stride, &node, &phy);
             std::free(rects);
             return ok;
         },
         True, [&] { return Fields{{4, 1}, {8, w}}; }},
        {"FULLScreenInfo", 4, 12, true, [&] { return ZELEXTFULLScreenInfo(dpy, 1, win); }, 0,
         [&] { return Fields{{4, 1}, {8, w}}; }},
    };
    Run(Extension::Zelext, cases);
    // Freed only after Run, as the rows name it. The round trip in ExpectInStep then sends the
    // request.
    XFreePixmap(dpy, pix);
    ExpectInStep();
}

// Full-screen mode is never asked for: no traffic, fixed answers.
TEST_F(XClientWire, FullScreenCallsSendNothing) {
    const Window win = MakeWindow(0, 0, 0, 10, 10);
    XSync(dpy, False);
    server->ClearRequests();
    EXPECT_FALSE(XF86DRIOpenFullScreen(dpy, 0, win));
    EXPECT_TRUE(XF86DRICloseFullScreen(dpy, 0, win));
    // The buffer would show a request left queued, and the server's log one already sent. The
    // buffer has to be looked at first, since XSync empties it.
    EXPECT_TRUE(Queued(dpy).empty());
    XSync(dpy, False);
    EXPECT_TRUE(server->Requests().empty());
}

// The extension's codes as the server announced them, without traffic.
TEST_F(XClientWire, QueryExtensionGivesTheServersCodes) {
    // Asked before the log is cleared, because this lookup is itself a round trip to the server.
    const Codes codes = CodesOf(dpy, Extension::Dri);
    XSync(dpy, False);
    server->ClearRequests();
    // Neither code can be -1, so an output that the call leaves untouched fails the comparison.
    int event = -1, error = -1;
    EXPECT_TRUE(XF86DRIQueryExtension(dpy, &event, &error));
    EXPECT_EQ(event, codes.firstEvent);
    EXPECT_EQ(error, codes.firstError);
    XSync(dpy, False);
    EXPECT_TRUE(server->Requests().empty());
}

}  // namespace
}  // namespace xct
