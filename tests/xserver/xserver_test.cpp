// The emulated X server: core traffic reaches Xvfb unchanged, the two
// extensions are served in step with it, the driver's state follows the
// windows, and pixels in video memory reach the screen.
#include "xserver_fixture.h"

namespace {

// The put carries 360000 bytes of pixels, which is 90000 words against the 65535 that a 16-bit
// length can state, so the test reads back the far end of the image to see that the whole request
// got through.
TEST_F(XServerTest, CoreTrafficReachesXvfbIncludingBigRequests) {
    EXPECT_EQ(DisplayWidth(dpy, 0), 320);
    // 300 x 300 x 4 bytes: more than a request of 16-bit length can carry.
    Pixmap target = XCreatePixmap(dpy, DefaultRootWindow(dpy), 300, 300, 24);
    std::vector<char> pixels(300 * 300 * 4);
    // Just the lowest byte of a pixel is set, to its index modulo 251. As 300 is no multiple of
    // 251, neighbouring rows differ, and a shift by a row would show.
    for (std::size_t i = 0; i < pixels.size(); i += 4) pixels[i] = char(i / 4 % 251);
    XImage *image = XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0, pixels.data(), 300, 300, 32, 0);
    XPutImage(dpy, target, DefaultGC(dpy, 0), image, 0, 0, 0, 0, 300, 300);
    // The pixels belong to the vector. XDestroyImage would free the data it points to, so the
    // pointer is cleared first.
    image->data = nullptr;
    XDestroyImage(image);
    XImage *back = XGetImage(dpy, target, 0, 0, 300, 300, AllPlanes, ZPixmap);
    ASSERT_TRUE(back);
    // The last pixel has index 299 * 300 + 299 = 89999, and 89999 % 251 is 141. It lies at the
    // very end of the request, so a truncated transfer would miss it.
    EXPECT_EQ(XGetPixel(back, 299, 299) & 0xff, (299u * 300 + 299) % 251);
    XDestroyImage(back);
    XFreePixmap(dpy, target);
    EXPECT_EQ(lastErrorCode, 0);
}

TEST_F(XServerTest, AnswersQueryExtensionWithFreeCodes) {
    int dri = Major(Extension::Dri), zel = Major(Extension::Zelext);
    EXPECT_GE(dri, 200);
    EXPECT_GE(zel, 200);
    EXPECT_NE(dri, zel);

    server->SetExtensionAvailable(Extension::Zelext, false);
    // The query goes out directly on a new connection, since Major would answer for zelext from
    // its map, filled above, without asking the server again.
    Display *other = XOpenDisplay(server->DisplayName().c_str());
    int major, event, error;
    EXPECT_FALSE(XQueryExtension(other, "zelext", &major, &event, &error));
    EXPECT_TRUE(XQueryExtension(other, "XFree86-DRI", &major, &event, &error));
    XCloseDisplay(other);
}

TEST_F(XServerTest, ServesRequestsInStepAndLogsTheirBytes) {
    // The single word {0} is the request header, which Put overwrites with the major and minor
    // opcodes. The reply's own fields begin at byte 8, after type, sequence number and length.
    xReply reply{};
    ASSERT_TRUE(Send(Extension::Dri, minor::kDriQueryVersion, {0}, &reply));
    auto *bytes = reinterpret_cast<std::uint8_t *>(&reply);
    EXPECT_EQ(bytes[8] | bytes[9] << 8, 4);
    EXPECT_EQ(bytes[10] | bytes[11] << 8, 1);
    XSync(dpy, False);  // the next round trip is intact

    auto log = server->Requests(Extension::Dri);
    // The QueryExtension that Major sends first is a core request, so the log of this extension
    // holds the one request alone. Its bytes 2 and 3 are the length in words, header included: 1
    // for 4 bytes.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].minor, minor::kDriQueryVersion);
    EXPECT_EQ(log[0].bytes.size(), 4u);
    EXPECT_EQ(log[0].bytes[2] | log[0].bytes[3] << 8, 1);
}

TEST_F(XServerTest, RejectsWrongLengthsAndUnknownMinors) {
    // `words` is the length of the whole request, header included. The body is all zeros, as the
    // request is to be refused for its length or its minor.
    struct Case {
        int minor;
        std::size_t words;
        int error;
    } cases[] = {
        {minor::kDriQueryVersion, 2, BadLength},     // one word
        {minor::kDriGetDrawableInfo, 4, BadLength},  // three
        {minor::kDriCount, 3, BadRequest},           // never served
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.minor);
        // Cleared for each case, because two cases in a row expect BadLength and a code left by
        // the first would satisfy the second.
        lastErrorCode = 0;
        xReply reply;
        // A reply is asked for although none comes: _XReply waits until the error for this request
        // arrives, hands it to RecordError and returns 0, so the code can be checked at once.
        EXPECT_FALSE(Send(Extension::Dri, c.minor, std::vector<std::uint32_t>(c.words), &reply));
        EXPECT_EQ(lastErrorCode, c.error);
    }
    lastErrorCode = 0;
    // This request is sent without waiting for a reply, so its error arrives on its own time. The
    // XSync below makes sure that it has been handled before the code is read.
    Send(Extension::Zelext, minor::kZelDrawableSetFlag, {0, 0, 0});  // four words
    XSync(dpy, False);
    EXPECT_EQ(lastErrorCode, BadLength);
}

TEST_F(XServerTest, ScriptedAnswersReplaceTheDriversInOrder) {
    // A reply is at least 32 bytes and has 1 in its first byte. Bytes 4 to 7, the count of further
    // words, stay zero, which agrees with the `extra` of 0 that Send passes.
    std::vector<std::uint8_t> raw(32);
    raw[0] = 1;
    raw[8] = 9;  // majorVersion 9
    // Both answers are queued for the same minor, and one request uses up one answer: the first
    // gets version 9, the second the error, and the third, with none left, the driver's version 4.
    server->Script(Extension::Dri, minor::kDriQueryVersion, {emux::ScriptedAnswer::Kind::Reply, raw, 0});
    server->Script(Extension::Dri, minor::kDriQueryVersion, {emux::ScriptedAnswer::Kind::Error, {}, BadImplementation});
    xReply reply{};
    ASSERT_TRUE(Send(Extension::Dri, minor::kDriQueryVersion, {0}, &reply));
    EXPECT_EQ(reinterpret_cast<std::uint8_t *>(&reply)[8], 9);
    EXPECT_FALSE(Send(Extension::Dri, minor::kDriQueryVersion, {0}, &reply));
    EXPECT_EQ(lastErrorCode, BadImplementation);
    ASSERT_TRUE(Send(Extension::Dri, minor::kDriQueryVersion, {0}, &reply));  // the driver again
    EXPECT_EQ(reinterpret_cast<std::uint8_t *>(&reply)[8], 4);
}

TEST_F(XServerTest, StampFollowsTheWindowAndClipsComeFromItsGeometry) {
    Window win = MappedWindow(10, 20, 100, 50);
    xReply reply{};
    ASSERT_TRUE(Send(Extension::Dri, minor::kDriCreateDrawable, {0, 0, std::uint32_t(win)}, &reply));
    auto drawables = server->Drawables();
    ASSERT_EQ(drawables.size(), 1u);
    auto *area = static_cast<std::uint8_t *>(emudrm::SharedArea());
    ASSERT_TRUE(area);
    // Reads the stamp afresh from the shared area at each call; `drawables` supplies just the
    // index. Stamps lie 8 bytes apart from byte 128 on, so index 2 would be at 144.
    auto stampWord = [&] {
        std::uint32_t v;
        std::memcpy(&v, area + 128 + 8 * drawables[0].tableIndex, 4);
        return v;
    };
    std::uint32_t before = stampWord();
    EXPECT_NE(before, 0u);

    // The window now spans x from 300 to 400, of which 80 columns lie beyond the screen. The XSync
    // returns once the server has handled the move, so the stamp can be compared right after it.
    XMoveResizeWindow(dpy, win, 300, 20, 100, 50);  // partly off the 320-pixel screen
    XSync(dpy, False);
    EXPECT_NE(stampWord(), before) << "a reply after the move sees the new stamp";

    // Room for the fixed part of the reply: the 32-byte header and the one extra word that Send is
    // told to read make 36 bytes, which is where the clip rectangles start.
    struct {
        xGenericReply header;
        std::uint32_t rest[2];
    } info{};
    ASSERT_TRUE(
        Send(Extension::Dri, minor::kDriGetDrawableInfo, {0, 0, std::uint32_t(win)}, reinterpret_cast<xReply *>(&info), 1));
    auto *b = reinterpret_cast<std::uint8_t *>(&info);
    auto u16 = [&](int off) { return b[off] | b[off + 1] << 8; };
    EXPECT_EQ(u16(16), 300);               // drawableX
    EXPECT_EQ(b[24], 1);                   // one clip rectangle
    std::uint16_t rect[4];
    // The one rectangle, 8 bytes as x1, y1, x2, y2, is still waiting in the connection. It has to
    // be taken out here, or the next reply would be read from the wrong place.
    _XRead(dpy, reinterpret_cast<char *>(rect), 8);
    EXPECT_EQ(rect[0], 300);
    EXPECT_EQ(rect[2], 320) << "clipped to the screen";
    XSync(dpy, False);
    EXPECT_EQ(lastErrorCode, 0);
}

TEST_F(XServerTest, FramebufferIsTheScreenAndIsGpuMemory) {
    emux::DriScreen s = server->Screen(0);
    EXPECT_EQ(s.framebufferStride, 320u * 4);
    // The handle includes the base address, while GpuToCpu takes an address without it, so the
    // base is subtracted first.
    std::uint32_t gpu = s.framebufferHandle - orbemu::GetSettings().baseAddress;
    auto *fb = static_cast<std::uint32_t *>(orbemu::GpuToCpu(gpu, s.framebufferSize));
    ASSERT_TRUE(fb);
    // `fb` counts in pixels, 320 to a row, so this is the pixel at x 7, y 5, the one XGetImage
    // fetches below. No request is sent in between: the write to memory alone must show.
    fb[5 * 320 + 7] = 0x00abcdef;
    XImage *root = XGetImage(dpy, DefaultRootWindow(dpy), 7, 5, 1, 1, AllPlanes, ZPixmap);
    ASSERT_TRUE(root);
    EXPECT_EQ(XGetPixel(root, 0, 0) & 0xffffff, 0xabcdefu);
    XDestroyImage(root);
}

TEST_F(XServerTest, FlushOfACompositedWindowPutsItsNodeOnTheScreen) {
    // 310 x 230 pixels of 4 bytes: a PutImage beyond the 16-bit length.
    const int x = 6, y = 4, w = 310, h = 230;
    Window win = MappedWindow(x, y, w, h);
    auto info = ZelInfo(win);
    ASSERT_FALSE(info.empty());
    auto zel = server->Zel(std::uint32_t(win));
    ASSERT_TRUE(zel);
    ASSERT_NE(zel->nodeName, 0u);
    // The client learns the node's name from the reply and the test from the server. They must
    // agree, or WriteNode would fill memory other than what the client was told of.
    EXPECT_EQ(Field32(info, 36), zel->nodeName);
    // An ASSERT inside WriteNode ends that function but not the test, hence the wrapper, which
    // stops the test as well.
    ASSERT_NO_FATAL_FAILURE(WriteNode(*zel, x, y, w, h));  // the window's pixels lie at its place
    // Zero is the window's background. Pattern has 0x400000 set in every value, so it cannot be
    // mistaken for it.
    EXPECT_EQ(Pixels(win, 0, 0, 1, 1), std::vector<std::uint32_t>{0}) << "nothing shows before the flush";

    Flush(win);
    XSync(dpy, False);  // the flush has arrived: later writes are the next frame's
    // Overwrites the window's rows, 4 to 233, in the node. Were the node read later than the
    // flush, white would appear below in place of the pattern.
    std::memset(orbemu::VideoMemoryBytes(zel->nodeName).data() + std::size_t(y) * zel->stride, 0xff,
                std::size_t(h) * zel->stride);
    // Coordinates are relative to the window, as they were for WriteNode: pixel (100, 2) must be
    // 0x40022c, since 100 * 3 & 0xff is 0x2c.
    auto shown = Pixels(win, 0, 0, w, h);
    ASSERT_EQ(shown.size(), std::size_t(w) * h);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) ASSERT_EQ(shown[std::size_t(r) * w + c], Pattern(c, r)) << c << "," << r;
    EXPECT_EQ(server->Zel(std::uint32_t(win))->flushes, 1u);

    auto version = Call(Extension::Dri, minor::kDriQueryVersion, {0});  // the next round trip is intact
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(version[8] | version[9] << 8, 4);
    XSync(dpy, False);
    EXPECT_EQ(lastErrorCode, 0);
}

TEST_F(XServerTest, FlushOfALegacyWindowChangesNothingOnTheScreen) {
    server->SetComposited(false);
    Window win = MappedWindow(10, 10, 40, 30, 0, 0x123456);
    auto info = ZelInfo(win);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(Field32(info, 36), 0u) << "no node";
    Flush(win);
    // XGetImage waits for its reply on the connection that carried the flush, so the flush has
    // been handled by then without an XSync. The background colour must be intact, though the
    // flush is still counted.
    EXPECT_EQ(Pixels(win, 0, 0, 40, 30), std::vector<std::uint32_t>(40 * 30, 0x123456));
    EXPECT_EQ(server->Zel(std::uint32_t(win))->flushes, 1u);
    EXPECT_EQ(lastErrorCode, 0);
}

TEST_F(XServerTest, CopyAreaFromANodePixmapShowsTheNodesPixels) {
    Window win = MappedWindow(0, 0, 120, 90);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    // A back-buffer pixmap: flagged, then described, which gives it a node.
    Pixmap back = XCreatePixmap(dpy, win, 64, 32, 24);
    // Blue marks Xvfb's own copy. If the copy below took its pixels from there rather than from
    // the node, 0x0000ff would show instead of the pattern.
    XSetForeground(dpy, gc, 0x0000ff);
    XFillRectangle(dpy, back, gc, 0, 0, 64, 32);  // what Xvfb's own copy of it holds
    Send(Extension::Zelext, minor::kZelDrawableSetFlag, {0, 0, std::uint32_t(back), 1});
    ASSERT_FALSE(ZelInfo(back).empty());
    auto zel = server->Zel(std::uint32_t(back));
    ASSERT_TRUE(zel);
    ASSERT_NE(zel->nodeName, 0u);
    // A pixmap's pixels start at the node's origin, unlike those of the composited window, which
    // lie at its place on the screen.
    ASSERT_NO_FATAL_FAILURE(WriteNode(*zel, 0, 0, 64, 32));

    XCopyArea(dpy, back, win, gc, 8, 4, 40, 20, 30, 50);
    auto shown = Pixels(win, 30, 50, 40, 20);
    ASSERT_EQ(shown.size(), 40u * 20);
    for (int r = 0; r < 20; ++r)
        for (int c = 0; c < 40; ++c) ASSERT_EQ(shown[std::size_t(r) * 40 + c], Pattern(8 + c, 4 + r)) << c << "," << r;
    EXPECT_EQ(Pixels(win, 29, 49, 1, 1), std::vector<std::uint32_t>{0}) << "only the rectangle";

    // Only the part of the source inside the pixmap is copied.
    XCopyArea(dpy, back, win, gc, 60, 30, 10, 10, 0, 0);
    // The source rectangle spans 60 to 70 by 30 to 40 in a pixmap of 64 x 32, which leaves 4 x 2
    // pixels. The fifth pixel of the row, and row 2 checked next, therefore keep the background.
    EXPECT_EQ(Pixels(win, 0, 0, 5, 1), (std::vector<std::uint32_t>{Pattern(60, 30), Pattern(61, 30), Pattern(62, 30),
                                                                   Pattern(63, 30), 0}));
    EXPECT_EQ(Pixels(win, 0, 2, 1, 1), std::vector<std::uint32_t>{0});

    // An ordinary pixmap's copy is Xvfb's.
    Pixmap plain = XCreatePixmap(dpy, win, 16, 16, 24);
    XSetForeground(dpy, gc, 0x00ff00);
    XFillRectangle(dpy, plain, gc, 0, 0, 16, 16);
    XCopyArea(dpy, plain, win, gc, 0, 0, 16, 16, 100, 70);
    EXPECT_EQ(Pixels(win, 100, 70, 16, 16), std::vector<std::uint32_t>(16 * 16, 0x00ff00));
    // Brings in any error from the copies so far, so that the BadMatch provoked next is not
    // confused with an earlier one.
    XSync(dpy, False);
    EXPECT_EQ(lastErrorCode, 0);

    // Xvfb's error about the replacement is the copy's.
    Pixmap bitmap = XCreatePixmap(dpy, win, 8, 8, 1);
    // The depths differ, 24 against 1, which makes BadMatch certain. The error must name CopyArea,
    // the request the client made, whatever was sent to Xvfb in its place.
    XCopyArea(dpy, back, bitmap, gc, 0, 0, 8, 8, 0, 0);
    XSync(dpy, False);
    EXPECT_EQ(lastErrorCode, BadMatch);
    EXPECT_EQ(lastErrorRequest, X_CopyArea);
    EXPECT_FALSE(Call(Extension::Dri, minor::kDriQueryVersion, {0}).empty()) << "in step after the error";
    XFreeGC(dpy, gc);
}

TEST_F(XServerTest, ClipListsLeaveOutTheWindowsAbove) {
    Window win = MappedWindow(10, 10, 100, 100);
    // Stamp finds a window among the server's DRI drawables and fails the test for one that is not
    // there, so the drawable is created first.
    ASSERT_FALSE(Call(Extension::Dri, minor::kDriCreateDrawable, {0, 0, std::uint32_t(win)}).empty());
    const std::vector<Rect> whole = {{10, 10, 110, 110}};
    EXPECT_EQ(Rects(DriInfo(win), 24, 36), whole);

    // Beside it: neither the stamp nor the clips change.
    std::uint32_t stamp = Stamp(win);
    Window beside = MappedWindow(200, 150, 50, 50);
    EXPECT_EQ(Stamp(win), stamp);

    // Over it, with a border of 5: [60, 170) x [40, 80) is covered.
    Window over = MappedWindow(60, 40, 100, 30, 5);
    EXPECT_NE(Stamp(win), stamp) << "a reply after the map sees the new stamp";
    // The cover's outer size is 110 x 40, border included. What is left comes in bands from top to
    // bottom: full width above y 40, the strip left of x 60 beside the cover, and full width again
    // from y 80.
    const std::vector<Rect> banded = {{10, 10, 110, 40}, {10, 40, 60, 80}, {10, 80, 110, 110}};
    EXPECT_EQ(Rects(DriInfo(win), 24, 36), banded);
    EXPECT_EQ(Rects(ZelInfo(win), 16, 44), banded);

    // Raised above it, the window shows whole again.
    stamp = Stamp(win);
    XRaiseWindow(dpy, win);
    XSync(dpy, False);
    EXPECT_NE(Stamp(win), stamp);
    EXPECT_EQ(Rects(DriInfo(win), 24, 36), whole);

    // Stacked below once more, then the cover unmapped.
    XLowerWindow(dpy, win);
    XSync(dpy, False);
    // Lowering puts the window under `beside` too, but that one does not overlap it, so the list
    // is the same as before.
    EXPECT_EQ(Rects(DriInfo(win), 24, 36), banded);
    stamp = Stamp(win);
    XUnmapWindow(dpy, over);
    XSync(dpy, False);
    EXPECT_NE(Stamp(win), stamp);
    EXPECT_EQ(Rects(ZelInfo(win), 16, 44), whole);
    XDestroyWindow(dpy, beside);
    EXPECT_EQ(lastErrorCode, 0);
}

TEST_F(XServerTest, TrafficCountsRequestsAndReplies) {
    Window win = MappedWindow(0, 0, 20, 20);
    // This call and the next make Major look up both extensions now. Its QueryExtension requests
    // would otherwise fall between the two counts and spoil the sums.
    ZelInfo(win);
    Major(Extension::Dri);
    const auto before = server->TrafficCounts();
    XNoOp(dpy);
    XNoOp(dpy);
    XSync(dpy, False);                // + 3 requests, 1 reply
    Call(Extension::Dri, minor::kDriQueryVersion, {0});  // + 1, 1: the driver's answer
    Flush(win);                                          // + 1, 0
    ZelInfo(win);                                        // + 1, 1
    XSync(dpy, False);                // + 1, 1
    const auto after = server->TrafficCounts();
    // 3 + 1 + 1 + 1 + 1 requests and 1 + 1 + 0 + 1 + 1 replies. The flush adds one request and no
    // reply, whatever the server does to show it.
    EXPECT_EQ(after.requests - before.requests, 7u);
    EXPECT_EQ(after.replies - before.replies, 4u);
}

TEST_F(XServerTest, TrafficCountsTheBytesOfTheRequestsClientsSend) {
    Pixmap target = XCreatePixmap(dpy, DefaultRootWindow(dpy), 100, 100, 24);
    std::vector<char> pixels(100 * 100 * 4);
    XImage *image = XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0, pixels.data(), 100, 100, 32, 0);
    XPutImage(dpy, target, DefaultGC(dpy, 0), image, 0, 0, 0, 0, 100, 100);  // the GC's values sent first
    XSync(dpy, False);
    // With the GC's values already sent, the put below travels alone; a ChangeGC in front of it
    // would make four requests of the three.
    const auto before = server->TrafficCounts();
    XNoOp(dpy);                                                              // 4 bytes
    XPutImage(dpy, target, DefaultGC(dpy, 0), image, 0, 0, 0, 0, 100, 100);  // 24 + the pixels
    XSync(dpy, False);                                                       // 4
    const auto after = server->TrafficCounts();
    image->data = nullptr;
    XDestroyImage(image);
    XFreePixmap(dpy, target);
    EXPECT_EQ(after.requests - before.requests, 3u);
    // 4 + 24 + 40000 + 4 = 40032 bytes. The put is 10006 words, which fits a 16-bit length, so its
    // header has no extra length word and stays at 24 bytes.
    EXPECT_EQ(after.requestBytes - before.requestBytes, 4u + 24u + pixels.size() + 4u);
    EXPECT_EQ(lastErrorCode, 0);
}

}  // namespace
