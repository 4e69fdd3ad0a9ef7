// Creating, filling, reading and destroying pixmaps on a real Xvfb, checked
// pixel by pixel with XGetImage and byte by byte in the caller's buffers.
#include "pixmap_fixture.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <string>

namespace {

using namespace pxt;


// Preset in the output variable before creation is tried, so that a refusal which writes to it
// shows up: the tests expect exactly this value afterwards.
constexpr HALNativePixmapType kUntouchedPixmap = 0x7777;

// What a pixel of the caller's test image holds: unique per position and
// unlike any background.
std::uint32_t Source32(int x, int y) { return 0xA0000000u | std::uint32_t(y) << 8 | std::uint32_t(x); }
// x takes the low 6 bits and y starts at bit 6, so values are distinct while x stays below 64.
// Pixel (1,1) is 0x8000 | 0x40 | 1 = 0x8041. Bit 15 is set, which keeps the values apart from a
// background such as 0x1234.
std::uint16_t Source16(int x, int y) { return std::uint16_t(0x8000u | unsigned(y) << 6 | unsigned(x)); }

// Drawing and reading helpers that go through plain Xlib rather than the functions under test, so
// that a mistake in those cannot hide itself. The concrete fixture passes itself as Derived and
// supplies Platform(), the screen it runs on.
template <class Derived>
class TransferTest : public PixmapTest<Derived> {
protected:
    // The base class depends on Derived, so its members are not found by unqualified lookup in
    // this template; this-> is required here, and the other helpers go through D().
    Display *D() { return this->dpy; }
    // Sets the whole pixmap to one value without knowing its size: the server clips the 32767 by
    // 32767 rectangle to the drawable. The GC is made for p itself because a GC can only be used
    // with drawables of the same depth and root.
    void Fill(Pixmap p, unsigned long pixel) {
        GC gc = XCreateGC(D(), p, 0, nullptr);
        XSetForeground(D(), gc, pixel);
        XFillRectangle(D(), p, gc, 0, 0, 0x7FFF, 0x7FFF);
        XFreeGC(D(), gc);
    }
    // The pixmap's pixels as the server holds them.
    std::vector<unsigned long> Pixels(Pixmap p, unsigned w, unsigned h) {
        // Completes the drawing queued so far, so that an error from it is delivered before the
        // image is requested.
        XSync(D(), False);
        XImage *image = XGetImage(D(), p, 0, 0, w, h, AllPlanes, ZPixmap);
        std::vector<unsigned long> out;
        // A failed read gives an empty vector, so callers compare the size with w * h before they
        // index into it.
        if (!image) return out;
        // Row by row from the top: pixel (x, y) ends up at index y * w + x, the layout the test
        // images use too. XGetPixel takes care of the image's row padding and byte order.
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) out.push_back(XGetPixel(image, int(x), int(y)));
        // Frees the pixel data together with the XImage structure.
        XDestroyImage(image);
        return out;
    }
    // The depth as the server reports it, or 0 if the query fails, which matches no real drawable.
    unsigned Depth(Pixmap p) {
        Window root;
        int x, y;
        unsigned w, h, b, depth = 0;
        if (!XGetGeometry(D(), p, &root, &x, &y, &w, &h, &b, &depth)) return 0;
        return depth;
    }
};

// The screen is 24 deep but stores a pixel in 32 bits. The two numbers differ, which lets the
// tests tell a choice by depth from one by bits per pixel.
class PixmapTransferTest : public TransferTest<PixmapTransferTest> {
public:
    static emux::Config Platform() { return Screens({{640, 480, 24}}); }
};

// Here the root has 16 bits per pixel, so a default that was fixed at 32 would be noticed.
class PixmapOn16BitScreenTest : public TransferTest<PixmapOn16BitScreenTest> {
public:
    static emux::Config Platform() { return Screens({{320, 240, 16}}); }
};

// Refused sizes and depths must neither write the output nor raise an X error in the application's
// handler; the error count at the end covers the refused cases as well as the accepted ones.
TEST_F(PixmapTransferTest, CreateTakesDepth16Or32OrTheScreensBitsPerPixel) {
    struct Case {
        kwtINT width, height, bpp;
        kweSTATUS status;
        unsigned depth;  // of the new pixmap
    } cases[] = {
        {40, 30, 16, kwvSTATUS_OK, 16},
        {40, 30, 32, kwvSTATUS_OK, 32},
        {40, 30, 0, kwvSTATUS_OK, 32},  // the root window's 32 bits per pixel
        {40, 30, 24, kwvSTATUS_INVALID_ARGUMENT, 0},
        {40, 30, 8, kwvSTATUS_INVALID_ARGUMENT, 0},
        {40, 30, 1, kwvSTATUS_INVALID_ARGUMENT, 0},
        {40, 30, -16, kwvSTATUS_INVALID_ARGUMENT, 0},
        {0, 30, 32, kwvSTATUS_INVALID_ARGUMENT, 0},
        {40, -1, 32, kwvSTATUS_INVALID_ARGUMENT, 0},
        {-40, 30, 32, kwvSTATUS_INVALID_ARGUMENT, 0},
        {40, 0, 32, kwvSTATUS_INVALID_ARGUMENT, 0},
        {40000, 30, 32, kwvSTATUS_INVALID_ARGUMENT, 0},  // more than the server makes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " bpp " << c.bpp);
        HALNativePixmapType p = kUntouchedPixmap;
        // Stops the test on a wrong status, since what follows would otherwise query and destroy
        // an id that may never have been created.
        ASSERT_EQ(kwoOS_CreatePixmap(dpy, c.width, c.height, c.bpp, &p), c.status);
        if (c.status != kwvSTATUS_OK) {
            EXPECT_EQ(p, kUntouchedPixmap);
            continue;
        }
        Window root;
        int x, y;
        unsigned w = 0, h = 0, b, depth = 0;
        ASSERT_TRUE(XGetGeometry(dpy, p, &root, &x, &y, &w, &h, &b, &depth));
        EXPECT_EQ(root, DefaultRootWindow(dpy));
        EXPECT_EQ(w, unsigned(c.width));
        EXPECT_EQ(h, unsigned(c.height));
        EXPECT_EQ(depth, c.depth);
        EXPECT_EQ(kwoOS_DestroyPixmap(dpy, p), kwvSTATUS_OK);
    }
    HALNativePixmapType p = kUntouchedPixmap;
    EXPECT_EQ(kwoOS_CreatePixmap(nullptr, 4, 4, 32, &p), kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kwoOS_CreatePixmap(dpy, 4, 4, 32, nullptr), kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_EQ(p, kUntouchedPixmap);
    // X errors arrive asynchronously. The round trip brings in those still on their way; without
    // it the count could be read too early.
    XSync(dpy, False);
    EXPECT_EQ(XErrorLog::count, 0);
}

// Zero bits per pixel gave depth 32 on the 24-deep screen; the same call must give 16 here.
TEST_F(PixmapOn16BitScreenTest, CreateWithoutBitsPerPixelTakesTheScreens) {
    HALNativePixmapType p = 0;
    ASSERT_EQ(kwoOS_CreatePixmap(dpy, 8, 8, 0, &p), kwvSTATUS_OK);
    EXPECT_EQ(Depth(p), 16u);
    EXPECT_EQ(kwoOS_DestroyPixmap(dpy, p), kwvSTATUS_OK);
    XSync(dpy, False);
    EXPECT_EQ(XErrorLog::count, 0);
}

TEST_F(PixmapTransferTest, DestroyFreesThePixmapAndZeroSendsNothing) {
    HALNativePixmapType p = 0;
    ASSERT_EQ(kwoOS_CreatePixmap(dpy, 8, 8, 32, &p), kwvSTATUS_OK);
    // NextRequest is the serial number Xlib will give its next request, so an unchanged value
    // proves that nothing was even queued, whereas an error count would only show that nothing
    // failed.
    const unsigned long next = NextRequest(dpy);
    EXPECT_EQ(kwoOS_DestroyPixmap(dpy, 0), kwvSTATUS_OK);
    EXPECT_EQ(kwoOS_DestroyPixmap(nullptr, 0), kwvSTATUS_OK);
    EXPECT_EQ(NextRequest(dpy), next) << "nothing sent";

    // The destroy is flushed: another connection no longer finds it.
    ASSERT_EQ(kwoOS_DestroyPixmap(dpy, p), kwvSTATUS_OK);
    // Exactly one request, the free itself. This has to be read before the XSync below, which adds
    // a request of its own.
    EXPECT_EQ(NextRequest(dpy), next + 1);
    // Requests on different connections have no order between them. Waiting for the reply here
    // ensures the server has handled the free before the second connection asks for the pixmap.
    XSync(dpy, False);
    Display *other = XOpenDisplay(server->DisplayName().c_str());
    ASSERT_TRUE(other);
    Window root;
    int x, y;
    unsigned w, h, b, depth;
    EXPECT_FALSE(XGetGeometry(other, p, &root, &x, &y, &w, &h, &b, &depth));
    XCloseDisplay(other);
    // No sync is needed first: XGetGeometry waits for its reply, and the error arrives in place of
    // it.
    EXPECT_EQ(XErrorLog::lastCode, kBadDrawable);
    // A null display is accepted with pixmap 0, as above, but not with a nonzero pixmap.
    EXPECT_EQ(kwoOS_DestroyPixmap(nullptr, p), kwvSTATUS_INVALID_ARGUMENT);
}

TEST_F(PixmapTransferTest, DrawPixmapLandsExactlyTheRectangleWithinTheImage) {
    // The caller's image is smaller than the pixmap: nothing beyond it is read
    // (the buffer is exactly its size) and nothing beyond it is drawn.
    constexpr int W = 24, H = 10, PW = 30, PH = 12;
    // The top byte is 0x11, while Source32 values have 0xA0 there, so an undrawn pixel cannot pass
    // for a drawn one.
    constexpr unsigned long kBackground = 0x11223344;
    // The first four are the arguments, the last four the expected area, with right and bottom
    // exclusive. (20,7)-(200,100) is cut to (20,7)-(24,10), 12 pixels; (-4,-3)-(6,5) becomes
    // (0,0)-(6,5). In the last row right minus left does not fit in an int, so the edges have to
    // be clipped before a width is computed. The smallest int is written as a subtraction because
    // 2147483648 is not an int literal.
    struct Case {
        kwtINT left, top, right, bottom;
        int x1, y1, x2, y2;  // what lands
    } cases[] = {
        {3, 2, 10, 7, 3, 2, 10, 7},
        {0, 0, W, H, 0, 0, W, H},
        {5, 1, 5, 9, 0, 0, 0, 0},  // Left = Right
        {8, 8, 2, 2, 0, 0, 0, 0},  // reversed
        {-4, -3, 6, 5, 0, 0, 6, 5},
        {20, 7, 200, 100, 20, 7, W, H},
        {-2147483647 - 1, -2147483647 - 1, 2147483647, 2147483647, 0, 0, W, H},
    };
    HALNativePixmapType p = 0;
    ASSERT_EQ(kwoOS_CreatePixmap(dpy, PW, PH, 32, &p), kwvSTATUS_OK);
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "(" << c.left << "," << c.top << ")-(" << c.right << "," << c.bottom
                                          << ")");
        // The cases share one pixmap, so what the previous case drew has to be erased first.
        Fill(p, kBackground);
        std::vector<std::uint32_t> image(W * H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) image[std::size_t(y * W + x)] = Source32(x, y);
        const std::vector<std::uint32_t> original = image;
        EXPECT_EQ(kwoOS_DrawPixmap(dpy, p, c.left, c.top, c.right, c.bottom, W, H, 32, image.data()),
                  kwvSTATUS_OK);
        EXPECT_EQ(image, original) << "the caller's pixels are left alone";
        const auto seen = Pixels(p, PW, PH);
        ASSERT_EQ(seen.size(), std::size_t(PW * PH));
        int wrong = 0;
        for (int y = 0; y < PH; ++y)
            for (int x = 0; x < PW; ++x) {
                const bool inside = x >= c.x1 && x < c.x2 && y >= c.y1 && y < c.y2;
                // The rectangle selects the same coordinates in image and pixmap: image pixel (x,
                // y) lands at (x, y) and is not shifted to the rectangle's corner.
                const unsigned long expected = inside ? Source32(x, y) : kBackground;
                // wrong is increased for each mismatch, but just the first three are printed; a
                // completely wrong picture would otherwise give 360 messages.
                if (seen[std::size_t(y * PW + x)] != expected && wrong++ < 3)
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << seen[std::size_t(y * PW + x)]
                                  << " instead of " << expected;
            }
        EXPECT_EQ(wrong, 0);
    }
    EXPECT_EQ(kwoOS_DestroyPixmap(dpy, p), kwvSTATUS_OK);
    XSync(dpy, False);
    EXPECT_EQ(XErrorLog::count, 0);
}

// Row 1 starts at byte 26. Code that assumed rows padded to 4 bytes would look for it at byte 28
// and drift one pixel further with each row.
TEST_F(PixmapTransferTest, DrawPixmapOfSixteenBitRowsWithoutPadding) {
    // 13 pixels of 2 bytes: rows of 26 bytes, not padded to a word.
    constexpr int W = 13, H = 5;
    HALNativePixmapType p = 0;
    ASSERT_EQ(kwoOS_CreatePixmap(dpy, W, H, 16, &p), kwvSTATUS_OK);
    Fill(p, 0x1234);
    std::vector<std::uint16_t> image(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) image[std::size_t(y * W + x)] = Source16(x, y);
    // Starting at (1,1) leaves the first row and column alone: 12 * 4 = 48 of the 65 pixels are
    // drawn and 17 keep the background.
    EXPECT_EQ(kwoOS_DrawPixmap(dpy, p, 1, 1, W, H, W, H, 16, image.data()), kwvSTATUS_OK);
    const auto seen = Pixels(p, W, H);
    ASSERT_EQ(seen.size(), std::size_t(W * H));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            EXPECT_EQ(seen[std::size_t(y * W + x)], x >= 1 && y >= 1 ? Source16(x, y) : 0x1234u) << x << "," << y;
    EXPECT_EQ(kwoOS_DestroyPixmap(dpy, p), kwvSTATUS_OK);
    XSync(dpy, False);
    EXPECT_EQ(XErrorLog::count, 0);
}

// The image has the pixmap's depth; the caller's pixels may be wider than
// the depth, up to the bits the server stores it in (Xlib widens packed
// 24-bit pixels to them).
TEST_F(PixmapTransferTest, DrawPixmapDrawsAtThePixmapsDepth) {
    // An odd width makes packed rows of 21 bytes at 24 bits and 14 at 16 bits, neither a multiple
    // of 4, so wrong assumptions about padding show.
    constexpr int W = 7, H = 3;
    struct Case {
        unsigned depth;
        kwtINT bpp;
        kweSTATUS status;
    } cases[] = {
        {24, 32, kwvSTATUS_OK},
        {24, 24, kwvSTATUS_OK},
        {32, 32, kwvSTATUS_OK},
        {16, 16, kwvSTATUS_OK},
        {24, 16, kwvSTATUS_INVALID_ARGUMENT},  // narrower than the depth
        {32, 24, kwvSTATUS_INVALID_ARGUMENT},
        {16, 32, kwvSTATUS_INVALID_ARGUMENT},  // wider than the server stores it
        {16, 24, kwvSTATUS_INVALID_ARGUMENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "depth " << c.depth << ", " << c.bpp << " bits per pixel");
        // Made by the fixture's helper because kwoOS_CreatePixmap refuses 24 bits per pixel, and
        // this test needs a depth of 24.
        Pixmap p = Make(W, H, c.depth);
        Fill(p, 0x55);
        // Depth 24 gives 0xFFFFFF and depth 16 gives 0xFFFF. Depth 32 is handled apart because
        // shifting by 32 is undefined where unsigned long has 32 bits.
        const unsigned long valueMask = c.depth == 32 ? 0xFFFFFFFFul : (1ul << c.depth) - 1;
        const std::size_t bytes = std::size_t(c.bpp / 8);
        std::vector<std::uint8_t> image(std::size_t(W * H) * bytes);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // Cut to the depth, since the server cannot keep higher bits. Source32(3, 2) is
                // 0xA0000203, which becomes 0x000203 at depth 24 and 0x0203 at depth 16.
                const std::uint32_t value = Source32(x, y) & std::uint32_t(valueMask);
                std::memcpy(image.data() + std::size_t(y * W + x) * bytes, &value, bytes);  // little-endian
            }
        EXPECT_EQ(kwoOS_DrawPixmap(dpy, p, 0, 0, W, H, W, H, c.bpp, image.data()), c.status);
        const auto seen = Pixels(p, W, H);
        ASSERT_EQ(seen.size(), std::size_t(W * H));
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // A refused draw must leave the whole fill in place; a partly drawn image fails
                // too.
                const unsigned long expected =
                    c.status == kwvSTATUS_OK ? Source32(x, y) & valueMask : 0x55ul;
                EXPECT_EQ(seen[std::size_t(y * W + x)], expected) << x << "," << y;
            }
        XFreePixmap(dpy, p);
    }
    XSync(dpy, False);
    EXPECT_EQ(XErrorLog::count, 0) << "no request the server refused";

    // A pixmap the server no longer knows: refused before anything is put
    // (the geometry query's error goes to the application's handler).
    Pixmap gone = Make(W, H, 24);
    XFreePixmap(dpy, gone);
    // Makes sure the server has dropped the pixmap before the draw is tried.
    XSync(dpy, False);
    std::vector<std::uint32_t> image(W * H, 0x123456);
    EXPECT_EQ(kwoOS_DrawPixmap(dpy, gone, 0, 0, W, H, W, H, 32, image.data()), kwvSTATUS_INVALID_ARGUMENT);
    XSync(dpy, False);
    // One error is the geometry query's. A put sent to the missing pixmap would have added a
    // second.
    EXPECT_EQ(XErrorLog::count, 1);
    EXPECT_EQ(XErrorLog::lastCode, kBadDrawable);
}

// Each case spoils one argument of a call that would otherwise be valid, so a refusal can be
// traced to that argument. The rectangle passed is the full W by H throughout.
TEST_F(PixmapTransferTest, DrawPixmapRefusesImagesItCannotDescribe) {
    constexpr int W = 8, H = 4;
    HALNativePixmapType p = 0;
    ASSERT_EQ(kwoOS_CreatePixmap(dpy, W, H, 32, &p), kwvSTATUS_OK);
    Fill(p, 0x55);
    // Differs from the 0x55 fill in each pixel, so even a single pixel drawn by a refused call is
    // seen.
    std::vector<std::uint32_t> image(W * H, 0xA5A5A5A5u);
    struct Case {
        const char *name;
        HALNativeDisplayType display;
        HALNativePixmapType pixmap;
        kwtINT width, height, bpp;
        void *bits;
    } cases[] = {
        {"24 bits per pixel for a depth of 32", dpy, p, W, H, 24, image.data()},
        {"12 bits per pixel", dpy, p, W, H, 12, image.data()},
        {"0 bits per pixel", dpy, p, W, H, 0, image.data()},
        {"40 bits per pixel", dpy, p, W, H, 40, image.data()},
        {"negative bits per pixel", dpy, p, W, H, -8, image.data()},
        {"no pixels", dpy, p, W, H, 32, nullptr},
        {"width 0", dpy, p, 0, H, 32, image.data()},
        {"negative height", dpy, p, W, -1, 32, image.data()},
        {"no display", nullptr, p, W, H, 32, image.data()},
        {"pixmap 0", dpy, 0, W, H, 32, image.data()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kwoOS_DrawPixmap(c.display, c.pixmap, 0, 0, W, H, c.width, c.height, c.bpp, c.bits),
                  kwvSTATUS_INVALID_ARGUMENT);
        // Checked after each case, including those given another pixmap or no display, so a stray
        // draw is reported under the case that caused it.
        const auto seen = Pixels(p, W, H);
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](unsigned long v) { return v == 0x55; }));
    }
    EXPECT_EQ(kwoOS_DestroyPixmap(dpy, p), kwvSTATUS_OK);
    XSync(dpy, False);
    EXPECT_EQ(XErrorLog::count, 0);
}

// Compares the copy with what XGetImage returns for the same pixmap, byte by byte. The formats
// tried do not change the bytes: they are copied as stored, whatever the pixmap's depth.
TEST_F(PixmapTransferTest, CopyPixmapBitsCopiesRowsByTheSmallerStride) {
    struct Source {
        unsigned width, height, depth;
    } sources[] = {{20, 6, 32}, {13, 4, 16}};
    for (const auto &s : sources) {
        SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << "x" << s.depth);
        HALNativePixmapType p = 0;
        ASSERT_EQ(kwoOS_CreatePixmap(dpy, kwtINT(s.width), kwtINT(s.height), kwtINT(s.depth), &p), kwvSTATUS_OK);
        std::vector<std::uint32_t> image32(s.width * s.height);
        std::vector<std::uint16_t> image16(s.width * s.height);
        for (unsigned y = 0; y < s.height; ++y)
            for (unsigned x = 0; x < s.width; ++x) {
                image32[y * s.width + x] = Source32(int(x), int(y));
                image16[y * s.width + x] = Source16(int(x), int(y));
            }
        // The cast gives both branches a common type, void *; pointers to 32-bit and 16-bit
        // integers have none.
        void *pixels = s.depth == 32 ? static_cast<void *>(image32.data()) : image16.data();
        EXPECT_EQ(kwoOS_DrawPixmap(dpy, p, 0, 0, kwtINT(s.width), kwtINT(s.height), kwtINT(s.width),
                                   kwtINT(s.height), kwtINT(s.depth), pixels),
                  kwvSTATUS_OK);

        // The image's rows as Xlib delivers them (padded to 32 bits).
        XImage *reference = XGetImage(dpy, p, 0, 0, s.width, s.height, AllPlanes, ZPixmap);
        ASSERT_TRUE(reference);
        const int srcStride = reference->bytes_per_line;
        const std::size_t bpp = s.depth / 8;
        // Rounds the row up to 4 bytes: 13 pixels of 2 bytes are 26, (26 + 3) / 4 * 4 = 28. The 20
        // pixels of 4 bytes make 80 and need no padding. The narrower source is there to have
        // padding bytes in play.
        EXPECT_EQ(srcStride, kwtINT((s.width * bpp + 3) / 4 * 4));
        // Its first row holds the pixels drawn.
        for (unsigned x = 0; x < s.width; ++x)
            EXPECT_EQ(XGetPixel(reference, int(x), 0), s.depth == 32 ? Source32(int(x), 0) : Source16(int(x), 0));

        // The destination's shape, set relative to the source so that each list entry suits both
        // pixmaps. A stride 6 bytes short means rows of 74 bytes out of 80, or 22 out of 28.
        struct Case {
            kwtINT stride;
            kwtUINT height;
            kweSURF_FORMAT format;
        } cases[] = {
            {srcStride, s.height, kwvSURF_X8R8G8B8},          // one block
            {srcStride + 20, s.height, kwvSURF_A8R8G8B8},     // rows of the image's stride, the rest untouched
            {srcStride - 6, s.height, kwvSURF_R5G6B5},        // rows cut to the destination's stride
            {srcStride, s.height + 3, kwvSURF_X8R8G8B8},      // only the pixmap's rows
            {srcStride + 4, s.height - 2, kwvSURF_A8R8G8B8},  // only the destination's rows
            {srcStride - 2, s.height + 1, kwvSURF_R5G6B5},
            {srcStride, 0, kwvSURF_X8R8G8B8},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(::testing::Message() << "stride " << c.stride << " height " << c.height << " format "
                                              << c.format);
            // Exactly the destination's size, so that a write beyond it is
            // caught.
            std::vector<std::uint8_t> dst(std::size_t(c.stride) * c.height, 0xAB);
            // The width passed, 999, matches neither pixmap and must have no effect: the row
            // length follows from the strides and the row count from the heights. With height 0
            // the destination is an empty vector, and the call still succeeds.
            EXPECT_EQ(kwoOS_CopyPixmapBits(dpy, p, 999, c.height, c.stride, c.format, dst.data()), kwvSTATUS_OK);
            // With a stride of 100 against 80, bytes 80 to 99 of each row must keep 0xAB. With 74
            // against 80, the last 6 source bytes of a row are dropped, and the next row still
            // starts at source byte 80.
            const std::size_t rowLength = std::size_t(std::min(c.stride, srcStride));
            int wrong = 0;
            for (std::size_t row = 0; row < c.height; ++row)
                for (std::size_t col = 0; col < std::size_t(c.stride); ++col) {
                    // Source padding within the row length counts as copied. The casts matter
                    // because XImage data is plain char, which may be signed, so bytes from 0x80
                    // up would otherwise compare as negative numbers.
                    const std::uint8_t expected =
                        row < s.height && col < rowLength
                            ? std::uint8_t(reference->data[row * std::size_t(srcStride) + col])
                            : std::uint8_t(0xAB);
                    if (dst[row * std::size_t(c.stride) + col] != expected && wrong++ < 3)
                        ADD_FAILURE() << "byte " << col << " of row " << row;
                }
            EXPECT_EQ(wrong, 0);
        }
        // Kept until here because the cases read its data as their expected bytes.
        XDestroyImage(reference);
        EXPECT_EQ(kwoOS_DestroyPixmap(dpy, p), kwvSTATUS_OK);
    }
    XSync(dpy, False);
    EXPECT_EQ(XErrorLog::count, 0);
}

TEST_F(PixmapTransferTest, CopyPixmapBitsRefusalsAndTheirDiagnostics) {
    HALNativePixmapType p = 0, gone = 0;
    ASSERT_EQ(kwoOS_CreatePixmap(dpy, 4, 2, 32, &p), kwvSTATUS_OK);
    ASSERT_EQ(kwoOS_CreatePixmap(dpy, 4, 2, 32, &gone), kwvSTATUS_OK);
    ASSERT_EQ(kwoOS_DestroyPixmap(dpy, gone), kwvSTATUS_OK);
    // Without this the server might not have freed the second pixmap yet when its case runs.
    XSync(dpy, False);
    // The output is compared exactly, newline included, and its text names kwoOS_GetPixmapInfo
    // although the call is kwoOS_CopyPixmapBits. A bad stride or a null display is refused
    // silently. A freed pixmap and pixmap 0 print the same text, but just the freed one causes an
    // X error.
    struct Case {
        const char *name;
        HALNativeDisplayType display;
        HALNativePixmapType pixmap;
        kwtINT stride;
        kweSURF_FORMAT format;
        bool bits;
        kweSTATUS status;
        const char *output;
        int xErrors;
    } cases[] = {
        {"R8G8B8", dpy, p, 16, kwvSURF_R8G8B8, true, kwvSTATUS_INVALID_ARGUMENT,
         "kwoOS_GetPixmapInfo error format\n", 0},
        {"X8B8G8R8", dpy, p, 16, kwvSURF_X8B8G8R8, true, kwvSTATUS_INVALID_ARGUMENT,
         "kwoOS_GetPixmapInfo error format\n", 0},
        {"unknown format", dpy, p, 16, kwvSURF_UNKNOWN, true, kwvSTATUS_INVALID_ARGUMENT,
         "kwoOS_GetPixmapInfo error format\n", 0},
        {"stride 0", dpy, p, 0, kwvSURF_A8R8G8B8, true, kwvSTATUS_INVALID_ARGUMENT, "", 0},
        {"negative stride", dpy, p, -16, kwvSURF_A8R8G8B8, true, kwvSTATUS_INVALID_ARGUMENT, "", 0},
        {"no display", nullptr, p, 16, kwvSURF_A8R8G8B8, true, kwvSTATUS_INVALID_ARGUMENT, "", 0},
        {"pixmap gone", dpy, gone, 16, kwvSURF_A8R8G8B8, true, kwvSTATUS_INVALID_ARGUMENT,
         "kwoOS_GetPixmapInfo error\n", 1},
        {"pixmap 0", dpy, 0, 16, kwvSURF_A8R8G8B8, true, kwvSTATUS_INVALID_ARGUMENT, "kwoOS_GetPixmapInfo error\n", 0},
        {"no destination", dpy, p, 16, kwvSURF_A8R8G8B8, false, kwvSTATUS_OK, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Makes the count that of this case alone; the error from the freed pixmap would otherwise
        // carry over into the cases after it.
        XErrorLog::Clear();
        // Twice the 32 bytes that two rows of stride 16 need, so a write somewhat past the
        // destination is also noticed.
        std::vector<std::uint8_t> dst(64, 0xAB);
        testing::internal::CaptureStdout();
        // The status is kept and checked after the capture ends, because googletest prints
        // failures to stdout and they would otherwise land in the captured text.
        const kweSTATUS status =
            kwoOS_CopyPixmapBits(c.display, c.pixmap, 4, 2, c.stride, c.format, c.bits ? dst.data() : nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](std::uint8_t b) { return b == 0xAB; }));
        XSync(dpy, False);
        EXPECT_EQ(XErrorLog::count, c.xErrors);
    }
    // Nowhere to copy to: the geometry is checked, the pixels are not read.
    const unsigned long before = NextRequest(dpy);
    EXPECT_EQ(kwoOS_CopyPixmapBits(dpy, p, 4, 2, 16, kwvSURF_A8R8G8B8, nullptr), kwvSTATUS_OK);
    // Reading the pixels would take a further request, XGetImage's, and make the difference at
    // least 2.
    EXPECT_EQ(NextRequest(dpy) - before, 1u) << "GetGeometry alone";
    EXPECT_EQ(kwoOS_DestroyPixmap(dpy, p), kwvSTATUS_OK);
}

}  // namespace
