// The clients against the emulated X driver's own answers: the DRI start-up
// sequence with the emulated DRM device, a DRI context and drawable on a
// real window that moves, and zelext's view of a window and a pixmap.
#include <xf86drm.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "calls.h"
#include "emu_drm.h"
#include "orb_emu.h"
#include "xclient_fixture.h"
#include "xf86dri_client.h"
#include "zelext_client.h"

namespace xct {
namespace {

// Compares what the client calls return with the state the emulated X server, DRM device and
// memory HAL hold for the same objects. The expected values are mostly read from those emulators,
// so a test follows their configuration instead of repeating it. Requests go out over the
// fixture's connection while the server's records are read directly, so an XSync has to come
// between a request without a reply and the look at its effect. Every test finishes with
// ExpectInStep, after releasing what it obtained.
class XClientIntegration : public XClientTest {};

TEST_F(XClientIntegration, OpenAuthenticateAndDescribeTheDevice) {
    const emux::DriScreen screen = server->Screen(0);

    // patch starts at -1 because the expected value is 0: a call that wrote nothing would
    // otherwise pass.
    int major = 0, minor = 0, patch = -1, capable = 0;
    ASSERT_TRUE(XF86DRIQueryVersion(dpy, &major, &minor, &patch));
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(patch, 0);
    ASSERT_TRUE(XF86DRIQueryDirectRenderingCapable(dpy, 0, &capable));
    EXPECT_EQ(capable, 1);

    drm_handle_t sarea = 0;
    char *busId = nullptr;
    ASSERT_TRUE(XF86DRIOpenConnection(dpy, 0, &sarea, &busId));
    ASSERT_NE(busId, nullptr);
    EXPECT_EQ(std::string(busId), screen.busId);
    EXPECT_EQ(sarea, screen.sareaHandle);
    // The X server's record and the DRM device must agree on this handle, since it is the device
    // that has to honour it.
    EXPECT_EQ(sarea, emudrm::SharedAreaHandle());

    // The DRM device by that bus id, authenticated through the X server.
    const int fd = drmOpen(nullptr, busId);
    // The string belongs to the caller. It is released after drmOpen has used it and before the
    // assertion, so a failed open does not leak it.
    XFree(busId);
    ASSERT_GE(fd, 0);
    drm_magic_t magic = 0;
    ASSERT_EQ(drmGetMagic(fd, &magic), 0);
    // Checked on both sides of the X request, which shows that the request authenticates the
    // descriptor and not the opening of the device.
    EXPECT_FALSE(emudrm::IsAuthenticated(fd));
    EXPECT_TRUE(XF86DRIAuthConnection(dpy, 0, magic));
    EXPECT_TRUE(emudrm::IsAuthenticated(fd));

    drm_handle_t fb = 0;
    int origin = -1, size = 0, stride = 0, privSize = 0;
    void *priv = nullptr;
    ASSERT_TRUE(XF86DRIGetDeviceInfo(dpy, 0, &fb, &origin, &size, &stride, &privSize, &priv));
    EXPECT_EQ(fb, screen.framebufferHandle);
    // The client returns int and the server keeps unsigned words, so the casts compare the same 32
    // bits.
    EXPECT_EQ(std::uint32_t(origin), screen.framebufferOrigin);
    EXPECT_EQ(std::uint32_t(size), screen.framebufferSize);
    EXPECT_EQ(std::uint32_t(stride), screen.framebufferStride);
    EXPECT_GE(stride, kScreen0Width * 4);
    // The size must match before memcmp, which reads that many bytes from priv.
    ASSERT_EQ(std::size_t(privSize), screen.devPrivate.size());
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(std::memcmp(priv, screen.devPrivate.data(), screen.devPrivate.size()), 0);
    // This block is released with free, whereas the bus id and driver name strings go to XFree.
    std::free(priv);

    // The handle is the framebuffer's map on the device.
    drmAddress map = nullptr;
    ASSERT_EQ(drmMap(fd, fb, drmSize(size), &map), 0);
    EXPECT_EQ(drmUnmap(map, drmSize(size)), 0);

    int ddxMajor = -1, ddxMinor = -1, ddxPatch = -1;
    char *driver = nullptr;
    ASSERT_TRUE(XF86DRIGetClientDriverName(dpy, 0, &ddxMajor, &ddxMinor, &ddxPatch, &driver));
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(std::string(driver), screen.clientDriverName);
    EXPECT_EQ(std::uint32_t(ddxMajor), screen.ddxMajor);
    XFree(driver);

    EXPECT_TRUE(XF86DRICloseConnection(dpy, 0));
    drmClose(fd);
    ExpectInStep();
}

TEST_F(XClientIntegration, ContextAndDrawableOfAMovingWindow) {
    // The same geometry as the first step, so that step's move changes nothing and checks the
    // drawable as it was created.
    const Window win = MakeWindow(0, 10, 20, 100, 50);
    XID ctx = 0;
    drm_context_t hwContext = 0;
    ASSERT_TRUE(XF86DRICreateContextWithConfig(dpy, 0, 0, &ctx, &hwContext));
    EXPECT_NE(hwContext, emux::XServer::kServerContext);
    drm_drawable_t hwDrawable = 0;
    ASSERT_TRUE(XF86DRICreateDrawable(dpy, 0, win, &hwDrawable));
    ASSERT_EQ(server->Contexts().size(), 1u);
    EXPECT_EQ(server->Contexts()[0].id, ctx);
    EXPECT_EQ(server->Contexts()[0].hwContext, hwContext);
    ASSERT_EQ(server->Drawables().size(), 1u);
    // A copy taken before the moves: the table index has to stay the same while the stamp changes.
    const emux::DriDrawable entry = server->Drawables()[0];
    EXPECT_EQ(entry.hwDrawable, hwDrawable);

    struct Step {
        const char *name;
        int x, y;
        unsigned w, h;
        // The window cut to the 640 by 480 screen, with x2 and y2 exclusive. At 600,450 with size
        // 100 by 50 the far corner 700,500 becomes 640,480; at -20,-10 the near corner becomes 0,0
        // and the far one is 80,40. The reported position and size stay uncut.
        drm_clip_rect_t visible;
    };
    const Step steps[] = {
        {"as created", 10, 20, 100, 50, {10, 20, 110, 70}},
        {"moved and resized", 30, 40, 60, 30, {30, 40, 90, 70}},
        {"partly off the right and bottom", 600, 450, 100, 50, {600, 450, 640, 480}},
        {"partly off the left and top", -20, -10, 100, 50, {0, 0, 80, 40}},
    };
    // No stamp has been seen yet, so the first step only requires a nonzero one.
    unsigned lastStamp = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        XMoveResizeWindow(dpy, win, s.x, s.y, s.w, s.h);
        // Xlib merely buffers the move; this sends it and waits until the server has handled it.
        XSync(dpy, False);
        DriInfo info;
        ASSERT_TRUE(info.Get(dpy, win));
        EXPECT_EQ(info.index, entry.tableIndex);
        EXPECT_NE(info.stamp, lastStamp) << "the stamp changes with the window";
        lastStamp = info.stamp;
        EXPECT_EQ(info.x, s.x);
        EXPECT_EQ(info.y, s.y);
        EXPECT_EQ(info.w, int(s.w));
        EXPECT_EQ(info.h, int(s.h));
        ASSERT_EQ(info.n, 1);
        EXPECT_TRUE(SameRect(info.rects[0], s.visible))
            << info.rects[0].x1 << "," << info.rects[0].y1 << " " << info.rects[0].x2 << ","
            << info.rects[0].y2;
        EXPECT_EQ(info.nBack, 0);
        EXPECT_EQ(info.back, nullptr);
        info.Free();
    }

    // Unmapped: no visible rectangle.
    XUnmapWindow(dpy, win);
    XSync(dpy, False);
    DriInfo hidden;
    ASSERT_TRUE(hidden.Get(dpy, win));
    EXPECT_EQ(hidden.n, 0);
    EXPECT_EQ(hidden.rects, nullptr);

    EXPECT_TRUE(XF86DRIDestroyDrawable(dpy, 0, win));
    EXPECT_TRUE(XF86DRIDestroyContext(dpy, 0, ctx));
    // The lists below are read from the server directly, so both destroy requests must have been
    // processed first.
    XSync(dpy, False);
    EXPECT_TRUE(server->Drawables().empty());
    EXPECT_TRUE(server->Contexts().empty());
    XDestroyWindow(dpy, win);
    ExpectInStep();
}

TEST_F(XClientIntegration, ZelextDescribesAWindowAndAPixmap) {
    const Window win = MakeWindow(0, 10, 20, 100, 50);
    ZelInfo info;
    ASSERT_TRUE(info.Get(dpy, win));
    const auto zel = server->Zel(std::uint32_t(win));
    ASSERT_TRUE(zel.has_value());
    EXPECT_EQ(info.x, 10);
    EXPECT_EQ(info.y, 20);
    EXPECT_EQ(info.w, 100);
    EXPECT_EQ(info.h, 50);
    EXPECT_EQ(info.relX, 10);
    EXPECT_EQ(info.relY, 20);
    EXPECT_EQ(info.alignedWidth, zel->alignedWidth);
    EXPECT_EQ(info.alignedHeight, zel->alignedHeight);
    EXPECT_EQ(info.stride, zel->stride);
    EXPECT_GE(info.alignedWidth, 100u);
    // At least four bytes a pixel: an aligned width of 100 would need a stride of 400 or more.
    EXPECT_GE(info.stride, info.alignedWidth * 4);
    EXPECT_NE(info.node, 0u);
    EXPECT_EQ(info.node, zel->nodeName);
    EXPECT_EQ(info.phy, zel->phyAddress);
    ASSERT_EQ(info.n, 1);
    EXPECT_TRUE(SameRect(info.rects[0], drm_clip_rect_t{10, 20, 110, 70}));
    info.Free();

    // The same node imported: this process's handle of the window's memory.
    ZelInfo imported;
    ASSERT_TRUE(imported.Get2(dpy, win));
    // Get2 yields a local handle, not the global name, so the two are matched through the HAL's
    // record of the node.
    const auto node = orbemu::Node(imported.node);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->name, zel->nodeName);
    imported.Free();

    EXPECT_EQ(ZELEXTFULLScreenInfo(dpy, 0, win), 0);
    // Only this flag changes between the two queries, so the different answers come from it and
    // not from the geometry.
    server->SetFullScreenCovered(std::uint32_t(win), true);
    EXPECT_NE(ZELEXTFULLScreenInfo(dpy, 0, win), 0);

    EXPECT_TRUE(ZELEXTDrawableFlush(dpy, 0, std::uint32_t(win)));
    XSync(dpy, False);
    EXPECT_EQ(server->Zel(std::uint32_t(win))->flushes, 1u);

    // A pixmap, flagged before it is described, as the back buffers are.
    const Pixmap pix = XCreatePixmap(dpy, DefaultRootWindow(dpy), 64, 32, 24);
    EXPECT_TRUE(ZELEXTDrawableSetFlag(dpy, 0, std::uint32_t(pix), 1));
    XSync(dpy, False);
    // Nothing has asked for the pixmap's description yet: setting the flag must be enough for the
    // server to keep a record of it.
    ASSERT_TRUE(server->Zel(std::uint32_t(pix)).has_value());
    EXPECT_EQ(server->Zel(std::uint32_t(pix))->flags, 1u);
    ZelInfo pixmap;
    ASSERT_TRUE(pixmap.Get(dpy, pix));
    EXPECT_EQ(pixmap.w, 64);
    EXPECT_EQ(pixmap.h, 32);
    // A pixmap is not on the screen, so it has memory of its own but no visible rectangles.
    EXPECT_EQ(pixmap.n, 0);
    EXPECT_EQ(pixmap.rects, nullptr);
    EXPECT_NE(pixmap.node, 0u);
    EXPECT_NE(pixmap.node, zel->nodeName);
    XFreePixmap(dpy, pix);
    XDestroyWindow(dpy, win);
    ExpectInStep();
}

}  // namespace
}  // namespace xct
