// A pixmap's pixels are its video memory, as on a board: what Xvfb draws
// into a pixmap is in its node, and every request that reads the pixmap
// reads the node.
#include <gtest/gtest.h>

#include "xserver_fixture.h"

namespace {

// A pixel of a pixmap's node as the X server stores it.
std::uint32_t NodePixel(const emux::ZelDrawable &z, int bytesPerPixel, int x, int y) {
    auto bytes = orbemu::VideoMemoryBytes(z.nodeName);
    // Rows lie a stride apart, which may be more than the pixels need: with 2-byte pixels and a
    // stride of 80, pixel (5, 6) starts at byte 6 * 80 + 5 * 2 = 490.
    const std::size_t at = std::size_t(y) * z.stride + std::size_t(x) * std::size_t(bytesPerPixel);
    // Memory that is missing or too short gives a value that no case expects, so the comparison
    // fails instead of reading past the end.
    if (at + std::size_t(bytesPerPixel) > bytes.size()) return 0xdeadbeef;
    // Starting from zero keeps the upper bytes clear when only two are copied, so a 16-bit pixel
    // compares as a plain number.
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, std::size_t(bytesPerPixel));
    return v;
}

TEST_F(XServerTest, WhatXvfbDrawsIntoAPixmapIsInItsNode) {
    struct Case {
        unsigned depth;
        int bytesPerPixel;
        unsigned long filled, put;
    };
    for (const Case &c : {Case{16, 2, 0xf81f, 0x07e0}, Case{24, 4, 0x123456, 0xabcdef}, Case{32, 4, 0x80402010, 0xff00ff00}}) {
        SCOPED_TRACE(c.depth);
        Pixmap p = XCreatePixmap(dpy, DefaultRootWindow(dpy), 40, 30, c.depth);
        GC gc = XCreateGC(dpy, p, 0, nullptr);
        XSetForeground(dpy, gc, c.filled);
        XFillRectangle(dpy, p, gc, 5, 6, 10, 8);
        // Only the image's format matters here. All four pixels it read are overwritten before it
        // is put back.
        XImage *image = XGetImage(dpy, p, 0, 0, 2, 2, AllPlanes, ZPixmap);  // an image of the pixmap's depth
        ASSERT_TRUE(image);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) XPutPixel(image, x, y, c.put);
        // Lands on x 30 to 31 and y 20 to 21, clear of the filled rectangle, so each request is
        // checked on its own.
        XPutImage(dpy, p, gc, image, 0, 0, 30, 20, 2, 2);
        XDestroyImage(image);
        // The node is read directly and not through a request, so the drawing has to be finished
        // first.
        XSync(dpy, False);
        ASSERT_FALSE(ZelInfo(p).empty());
        auto zel = server->Zel(std::uint32_t(p));
        ASSERT_TRUE(zel);
        ASSERT_NE(zel->nodeName, 0u);
        EXPECT_GE(zel->stride, 40u * unsigned(c.bytesPerPixel));
        // Opposite corners of the fill: 5 + 10 - 1 = 14 across and 6 + 8 - 1 = 13 down.
        for (auto [x, y] : {std::pair{5, 6}, std::pair{14, 13}}) EXPECT_EQ(NodePixel(*zel, c.bytesPerPixel, x, y), c.filled);
        // One pixel to the left, to the right and below the fill, which shows a wrong stride or
        // offset that the corners might miss.
        for (auto [x, y] : {std::pair{4, 6}, std::pair{15, 13}, std::pair{5, 14}})
            EXPECT_EQ(NodePixel(*zel, c.bytesPerPixel, x, y), 0u) << "untouched at " << x << "," << y;
        EXPECT_EQ(NodePixel(*zel, c.bytesPerPixel, 31, 21), c.put);
        XFreeGC(dpy, gc);
        XFreePixmap(dpy, p);
    }
    XSync(dpy, False);
    EXPECT_EQ(lastErrorCode, 0) << "request " << lastErrorRequest;
}

TEST_F(XServerTest, EveryRequestThatReadsAPixmapReadsItsNode) {
    Window win = MappedWindow(0, 0, 160, 100);
    Pixmap p = XCreatePixmap(dpy, win, 64, 32, 24);
    ASSERT_FALSE(ZelInfo(p).empty());
    auto zel = server->Zel(std::uint32_t(p));
    ASSERT_TRUE(zel);
    // The pattern goes in without any X request, so a reader that used another copy of the pixels
    // could not return it.
    ASSERT_NO_FATAL_FAILURE(WriteNode(*zel, 0, 0, 64, 32));
    GC gc = XCreateGC(dpy, win, 0, nullptr);

    // GetImage.
    auto got = Pixels(p, 0, 0, 64, 32);
    ASSERT_EQ(got.size(), 64u * 32);
    for (int r = 0; r < 32; ++r)
        for (int c = 0; c < 64; ++c) ASSERT_EQ(got[std::size_t(r) * 64 + c], Pattern(c, r)) << c << "," << r;

    // CopyArea, Xvfb's own, with the NoExpose that tells its client nothing was left out.
    XEvent e;
    XCopyArea(dpy, p, win, gc, 0, 0, 64, 32, 80, 0);
    auto copied = Pixels(win, 80, 0, 64, 32);
    ASSERT_EQ(copied.size(), 64u * 32);
    for (int r = 0; r < 32; ++r)
        for (int c = 0; c < 64; ++c) ASSERT_EQ(copied[std::size_t(r) * 64 + c], Pattern(c, r)) << c << "," << r;
    // This check does not wait for the event; it can rely on the pixels read back above, which
    // were asked for after the copy.
    EXPECT_TRUE(XCheckTypedEvent(dpy, NoExpose, &e));

    // CopyPlane of the lowest bit, which the pattern sets in every other column.
    XSetForeground(dpy, gc, 0xffffff);
    XSetBackground(dpy, gc, 0x000080);
    // Plane 1 is the lowest bit: where it is set the foreground is drawn, elsewhere the
    // background.
    XCopyPlane(dpy, p, win, gc, 0, 0, 8, 1, 0, 40, 1);
    std::vector<std::uint32_t> plane;
    for (int c = 0; c < 8; ++c) plane.push_back(Pattern(c, 0) & 1 ? 0xffffff : 0x000080);
    EXPECT_EQ(Pixels(win, 0, 40, 8, 1), plane);

    // A tile of a fill.
    XSetTile(dpy, gc, p);
    XSetFillStyle(dpy, gc, FillTiled);
    XFillRectangle(dpy, win, gc, 0, 50, 64, 32);
    auto tiled = Pixels(win, 0, 50, 64, 32);
    ASSERT_EQ(tiled.size(), 64u * 32);
    // The tile's origin is the window's corner, not the rectangle's, so the first row filled, at y
    // 50, shows tile row 50 % 32 = 18, and row 14 of the fill starts the tile again.
    for (int r = 0; r < 32; ++r)
        for (int c = 0; c < 64; ++c) ASSERT_EQ(tiled[std::size_t(r) * 64 + c], Pattern(c, (r + 50) % 32)) << c << "," << r;
    XSync(dpy, False);
    EXPECT_EQ(lastErrorCode, 0) << "request " << lastErrorRequest;
    XFreeGC(dpy, gc);
}

TEST_F(XServerTest, ACreatePixmapXvfbRefusesIsRefusedAsItself) {
    for (const auto &[what, drawable, depth, code] :
         {std::tuple{"a drawable that is none", Drawable(0x3fffff0), 24u, int(BadDrawable)},
          std::tuple{"a depth the screen has no format for", DefaultRootWindow(dpy), 7u, int(BadValue)}}) {
        SCOPED_TRACE(what);
        // The last error stays recorded until it is cleared, so the second case could otherwise
        // pass on the first one's.
        lastErrorCode = lastErrorRequest = 0;
        XCreatePixmap(dpy, drawable, 8, 8, depth);
        XSync(dpy, False);
        EXPECT_EQ(lastErrorCode, code);
        EXPECT_EQ(lastErrorRequest, X_CreatePixmap);
        // A request with a reply, sent after the refused one, shows that replies still match their
        // requests.
        EXPECT_FALSE(Call(Extension::Dri, minor::kDriQueryVersion, {0}).empty()) << "in step after the error";
    }
}

}  // namespace
