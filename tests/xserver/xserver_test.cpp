// The emulated X server: core traffic reaches Xvfb unchanged, the two
// extensions are served in step with it, and the driver's state follows the
// windows.
#include <gtest/gtest.h>

#include <cstring>

#include "emu_drm.h"
#include "emu_xserver.h"
#include "orb_emu.h"

// Xlib's extension-writing interface, last: it defines min and max.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>

namespace {

using emux::Extension;

int lastErrorCode = 0;
int RecordError(Display *, XErrorEvent *e) {
    lastErrorCode = e->error_code;
    return 0;
}

class XServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        emux::Config config;
        config.screens = {{320, 240, 24}};
        server = new emux::XServer(config);
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        orbemu::Reset();
        server->Reset();
        dpy = XOpenDisplay(server->DisplayName().c_str());
        ASSERT_TRUE(dpy);
        lastErrorCode = 0;
        previousHandler = XSetErrorHandler(RecordError);
    }
    void TearDown() override {
        if (dpy) XCloseDisplay(dpy);
        XSetErrorHandler(previousHandler);
    }

    int Major(Extension e) {
        int major = 0, event, error;
        EXPECT_TRUE(XQueryExtension(dpy, emux::ExtensionName(e), &major, &event, &error));
        return major;
    }

    // Sends one request of `words` 32-bit words (header filled in) and, when
    // it has one, reads its reply with `extra` words beyond 32 bytes.
    bool Send(Extension e, int minor, std::vector<std::uint32_t> words, xReply *reply = nullptr, int extra = 0) {
        int major = Major(e);
        LockDisplay(dpy);
        auto *req = static_cast<std::uint8_t *>(_XGetRequest(dpy, std::uint8_t(minor), words.size() * 4));
        for (std::size_t i = 1; i < words.size(); ++i) std::memcpy(req + 4 * i, &words[i], 4);
        req[0] = std::uint8_t(major);
        req[1] = std::uint8_t(minor);
        bool ok = true;
        if (reply) ok = _XReply(dpy, reply, extra, xFalse);
        UnlockDisplay(dpy);
        SyncHandle();
        return ok;
    }

    Window MappedWindow(int x, int y, int w, int h) {
        Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, w, h, 0, 0, 0);
        XMapWindow(dpy, win);
        XSync(dpy, False);
        return win;
    }

    static emux::XServer *server;
    Display *dpy = nullptr;
    XErrorHandler previousHandler = nullptr;
};

emux::XServer *XServerTest::server = nullptr;

TEST_F(XServerTest, CoreTrafficReachesXvfbIncludingBigRequests) {
    EXPECT_EQ(DisplayWidth(dpy, 0), 320);
    // 300 x 300 x 4 bytes: more than a request of 16-bit length can carry.
    Pixmap target = XCreatePixmap(dpy, DefaultRootWindow(dpy), 300, 300, 24);
    std::vector<char> pixels(300 * 300 * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) pixels[i] = char(i / 4 % 251);
    XImage *image = XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0, pixels.data(), 300, 300, 32, 0);
    XPutImage(dpy, target, DefaultGC(dpy, 0), image, 0, 0, 0, 0, 300, 300);
    image->data = nullptr;
    XDestroyImage(image);
    XImage *back = XGetImage(dpy, target, 0, 0, 300, 300, AllPlanes, ZPixmap);
    ASSERT_TRUE(back);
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
    Display *other = XOpenDisplay(server->DisplayName().c_str());
    int major, event, error;
    EXPECT_FALSE(XQueryExtension(other, "zelext", &major, &event, &error));
    EXPECT_TRUE(XQueryExtension(other, "XFree86-DRI", &major, &event, &error));
    XCloseDisplay(other);
}

TEST_F(XServerTest, ServesRequestsInStepAndLogsTheirBytes) {
    xReply reply{};
    ASSERT_TRUE(Send(Extension::Dri, 0, {0}, &reply));  // QueryVersion
    auto *bytes = reinterpret_cast<std::uint8_t *>(&reply);
    EXPECT_EQ(bytes[8] | bytes[9] << 8, 4);
    EXPECT_EQ(bytes[10] | bytes[11] << 8, 1);
    XSync(dpy, False);  // the next round trip is intact

    auto log = server->Requests(Extension::Dri);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].minor, 0);
    EXPECT_EQ(log[0].bytes.size(), 4u);
    EXPECT_EQ(log[0].bytes[2] | log[0].bytes[3] << 8, 1);
}

TEST_F(XServerTest, RejectsWrongLengthsAndUnknownMinors) {
    struct Case {
        int minor;
        std::size_t words;
        int error;
    } cases[] = {
        {0, 2, BadLength},   // QueryVersion is one word
        {9, 4, BadLength},   // GetDrawableInfo is three
        {12, 3, BadRequest}, // never served
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.minor);
        lastErrorCode = 0;
        xReply reply;
        EXPECT_FALSE(Send(Extension::Dri, c.minor, std::vector<std::uint32_t>(c.words), &reply));
        EXPECT_EQ(lastErrorCode, c.error);
    }
    lastErrorCode = 0;
    Send(Extension::Zelext, 11, {0, 0, 0});  // DrawableSetFlag is four words
    XSync(dpy, False);
    EXPECT_EQ(lastErrorCode, BadLength);
}

TEST_F(XServerTest, ScriptedAnswersReplaceTheDriversInOrder) {
    std::vector<std::uint8_t> raw(32);
    raw[0] = 1;
    raw[8] = 9;  // majorVersion 9
    server->Script(Extension::Dri, 0, {emux::ScriptedAnswer::Kind::Reply, raw, 0});
    server->Script(Extension::Dri, 0, {emux::ScriptedAnswer::Kind::Error, {}, BadImplementation});
    xReply reply{};
    ASSERT_TRUE(Send(Extension::Dri, 0, {0}, &reply));
    EXPECT_EQ(reinterpret_cast<std::uint8_t *>(&reply)[8], 9);
    EXPECT_FALSE(Send(Extension::Dri, 0, {0}, &reply));
    EXPECT_EQ(lastErrorCode, BadImplementation);
    ASSERT_TRUE(Send(Extension::Dri, 0, {0}, &reply));  // the driver again
    EXPECT_EQ(reinterpret_cast<std::uint8_t *>(&reply)[8], 4);
}

TEST_F(XServerTest, StampFollowsTheWindowAndClipsComeFromItsGeometry) {
    Window win = MappedWindow(10, 20, 100, 50);
    xReply reply{};
    ASSERT_TRUE(Send(Extension::Dri, 7, {0, 0, std::uint32_t(win)}, &reply));  // CreateDrawable
    auto drawables = server->Drawables();
    ASSERT_EQ(drawables.size(), 1u);
    auto *area = static_cast<std::uint8_t *>(emudrm::SharedArea());
    ASSERT_TRUE(area);
    auto stampWord = [&] {
        std::uint32_t v;
        std::memcpy(&v, area + 128 + 8 * drawables[0].tableIndex, 4);
        return v;
    };
    std::uint32_t before = stampWord();
    EXPECT_NE(before, 0u);

    XMoveResizeWindow(dpy, win, 300, 20, 100, 50);  // partly off the 320-pixel screen
    XSync(dpy, False);
    EXPECT_NE(stampWord(), before) << "a reply after the move sees the new stamp";

    struct {
        xGenericReply header;
        std::uint32_t rest[2];
    } info{};
    ASSERT_TRUE(Send(Extension::Dri, 9, {0, 0, std::uint32_t(win)}, reinterpret_cast<xReply *>(&info), 1));
    auto *b = reinterpret_cast<std::uint8_t *>(&info);
    auto u16 = [&](int off) { return b[off] | b[off + 1] << 8; };
    EXPECT_EQ(u16(16), 300);               // drawableX
    EXPECT_EQ(b[24], 1);                   // one clip rectangle
    std::uint16_t rect[4];
    _XRead(dpy, reinterpret_cast<char *>(rect), 8);
    EXPECT_EQ(rect[0], 300);
    EXPECT_EQ(rect[2], 320) << "clipped to the screen";
    XSync(dpy, False);
    EXPECT_EQ(lastErrorCode, 0);
}

TEST_F(XServerTest, FramebufferIsTheScreenAndIsGpuMemory) {
    emux::DriScreen s = server->Screen(0);
    EXPECT_EQ(s.framebufferStride, 320u * 4);
    std::uint32_t gpu = s.framebufferHandle - orbemu::GetSettings().baseAddress;
    auto *fb = static_cast<std::uint32_t *>(orbemu::GpuToCpu(gpu, s.framebufferSize));
    ASSERT_TRUE(fb);
    fb[5 * 320 + 7] = 0x00abcdef;
    XImage *root = XGetImage(dpy, DefaultRootWindow(dpy), 7, 5, 1, 1, AllPlanes, ZPixmap);
    ASSERT_TRUE(root);
    EXPECT_EQ(XGetPixel(root, 0, 0) & 0xffffff, 0xabcdefu);
    XDestroyImage(root);
}

}  // namespace
