// The display record and its DRI connection on the emulated platform.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "emulated_platform.h"

#include <X11/Xutil.h>
#include "kw_hal_user_dri.h"

namespace {

using emux::Extension;

class DriDisplayTest : public EmulatedPlatformTest<DriDisplayTest> {
public:
    static emux::Config Platform() { return Screens({{320, 240, 24}}); }

protected:
    __DRIDisplay *Init() {
        kwtPOINTER local = nullptr;
        EXPECT_EQ(kwoOS_InitLocalDisplayInfo(dpy, &local), kwvSTATUS_OK);
        return static_cast<__DRIDisplay *>(local);
    }
    static void Deinit(__DRIDisplay *d) {
        kwtPOINTER local = d;
        EXPECT_EQ(kwoOS_DeinitLocalDisplayInfo(nullptr, &local), kwvSTATUS_OK);
        EXPECT_EQ(local, nullptr);
    }
};

TEST_F(DriDisplayTest, CompleteRecordMapsTheScreenAndTheSharedArea) {
    __DRIDisplay *d = Init();
    ASSERT_TRUE(d);
    EXPECT_TRUE(DRIConnectionComplete(d));
    EXPECT_EQ(d->dpy, dpy);
    EXPECT_EQ(d->screen, 0);
    EXPECT_TRUE(emudrm::IsAuthenticated(d->drmFd));
    emux::DriScreen s = server->Screen(0);
    EXPECT_EQ(d->physicalAddr, s.framebufferHandle);
    EXPECT_EQ(d->fbSize, kwtINT(s.framebufferSize));
    EXPECT_EQ(d->stride, 320 * 4);
    EXPECT_EQ(d->width, 320);
    EXPECT_EQ(d->height, 240);
    EXPECT_EQ(d->bpp, 32);
    EXPECT_EQ(d->format, kwvSURF_A8R8G8B8);
    EXPECT_FALSE(d->contextStack || d->drawableStack || d->renderTarget || d->activeContext);

    // The framebuffer mapping is the screen.
    auto *row = static_cast<std::uint8_t *>(d->linearAddr) + 17 * d->stride;
    std::uint32_t pixel = 0x00336699;
    std::memcpy(row + 11 * 4, &pixel, 4);
    XImage *image = XGetImage(dpy, DefaultRootWindow(dpy), 11, 17, 1, 1, AllPlanes, ZPixmap);
    ASSERT_TRUE(image);
    EXPECT_EQ(XGetPixel(image, 0, 0) & 0xffffff, pixel);
    XDestroyImage(image);

    // The shared area is the device's: the lock word is seen by both sides.
    d->pSAREA->lock.lock = 0x1234;
    std::uint32_t seen;
    std::memcpy(&seen, emudrm::SharedArea(), 4);
    EXPECT_EQ(seen, 0x1234u);

    Deinit(d);
    EXPECT_EQ(emudrm::OpenDescriptors(), 0u);
    EXPECT_EQ(emudrm::LiveMappings(), 0u);
}

// Each step that can fail, and what the record then holds.
TEST_F(DriDisplayTest, EachFailingStepLeavesExactlyWhatCameBefore) {
    enum Holds { Nothing, Device, Description, Framebuffer };
    struct Case {
        const char *what;
        void (*inject)(emux::XServer &);
        Holds holds;
    } cases[] = {
        {"extension absent", [](emux::XServer &s) { s.SetExtensionAvailable(Extension::Dri, false); }, Nothing},
        {"no device with that bus id", [](emux::XServer &) { emudrm::SetBusId("PCI:9:9:9"); }, Nothing},
        {"device refuses to open", [](emux::XServer &) { emudrm::FailNext(emudrm::Step::Open); }, Nothing},
        {"no magic", [](emux::XServer &) { emudrm::FailNext(emudrm::Step::Magic); }, Device},
        {"authentication refused",
         [](emux::XServer &s) {
             std::vector<std::uint8_t> refused(32);
             refused[0] = 1;
             s.Script(Extension::Dri, 11, {emux::ScriptedAnswer::Kind::Reply, refused, 0});
         },
         Device},
        {"device information refused",
         [](emux::XServer &s) { s.Script(Extension::Dri, 10, {emux::ScriptedAnswer::Kind::Error, {}, BadValue}); },
         Device},
        {"framebuffer not mapped", [](emux::XServer &) { emudrm::FailNext(emudrm::Step::MapOther); }, Description},
        {"shared area not mapped", [](emux::XServer &) { emudrm::FailNext(emudrm::Step::MapSharedArea); },
         Framebuffer},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        server->Reset();
        XCloseDisplay(dpy);  // the extension's presence is looked up once per connection
        dpy = XOpenDisplay(server->DisplayName().c_str());
        c.inject(*server);
        __DRIDisplay *d = Init();
        ASSERT_TRUE(d);
        EXPECT_FALSE(DRIConnectionComplete(d));
        EXPECT_EQ(d->dpy, dpy);
        EXPECT_EQ(d->drmFd != kwvDRM_FD_NONE, c.holds >= Device);
        EXPECT_EQ(emudrm::OpenDescriptors(), c.holds >= Device ? 1u : 0u);
        EXPECT_EQ(d->physicalAddr != 0 && d->fbSize > 0 && d->bpp == 32, c.holds >= Description);
        EXPECT_EQ(d->linearAddr != nullptr, c.holds >= Framebuffer);
        EXPECT_EQ(d->pSAREA, nullptr);
        Deinit(d);
        EXPECT_EQ(emudrm::OpenDescriptors(), 0u);
        EXPECT_EQ(emudrm::LiveMappings(), 0u);
    }
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 was never the device's";
}

TEST_F(DriDisplayTest, TwoRecordsOfOneDisplayAreIndependent) {
    __DRIDisplay *a = Init(), *b = Init();
    ASSERT_TRUE(DRIConnectionComplete(a) && DRIConnectionComplete(b));
    EXPECT_NE(a->drmFd, b->drmFd);
    EXPECT_NE(a->linearAddr, b->linearAddr);
    EXPECT_NE(a->pSAREA, b->pSAREA);
    Deinit(a);
    EXPECT_EQ(emudrm::OpenDescriptors(), 1u);
    b->pSAREA->drawable_lock.lock = 7;  // still mapped
    Deinit(b);
    EXPECT_EQ(emudrm::LiveMappings(), 0u);
}

TEST_F(DriDisplayTest, ReleasingNullOrTwiceIsHarmless) {
    kwtPOINTER local = nullptr;
    EXPECT_EQ(kwoOS_DeinitLocalDisplayInfo(dpy, &local), kwvSTATUS_OK);
    EXPECT_EQ(kwoOS_DeinitLocalDisplayInfo(dpy, nullptr), kwvSTATUS_OK);
    ASSERT_EQ(kwoOS_InitLocalDisplayInfo(dpy, &local), kwvSTATUS_OK);
    EXPECT_EQ(kwoOS_DeinitLocalDisplayInfo(dpy, &local), kwvSTATUS_OK);
    EXPECT_EQ(kwoOS_DeinitLocalDisplayInfo(dpy, &local), kwvSTATUS_OK);
    EXPECT_EQ(kwoOS_InitLocalDisplayInfo(nullptr, &local), kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kwoOS_InitLocalDisplayInfo(dpy, nullptr), kwvSTATUS_INVALID_ARGUMENT);
}

class DriDisplayOnSecondScreenTest : public EmulatedPlatformTest<DriDisplayOnSecondScreenTest> {
public:
    static emux::Config Platform() { return Screens({{320, 240, 24}, {200, 100, 16}}, 1); }
};

TEST_F(DriDisplayOnSecondScreenTest, EveryRequestGoesToTheDefaultScreen) {
    kwtPOINTER local = nullptr;
    ASSERT_EQ(kwoOS_InitLocalDisplayInfo(dpy, &local), kwvSTATUS_OK);
    auto *d = static_cast<__DRIDisplay *>(local);
    EXPECT_EQ(d->screen, 1);
    EXPECT_EQ(d->width, 200);
    EXPECT_EQ(d->bpp, 16);
    EXPECT_EQ(d->format, kwvSURF_R5G6B5);
    EXPECT_EQ(d->physicalAddr, server->Screen(1).framebufferHandle);
    auto requests = server->Requests(Extension::Dri);
    ASSERT_EQ(requests.size(), 3u);  // OpenConnection, AuthConnection, GetDeviceInfo
    for (const auto &r : requests) {
        std::uint32_t screen;
        std::memcpy(&screen, &r.bytes[4], 4);
        EXPECT_EQ(screen, 1u) << "minor " << r.minor;
    }
    EXPECT_EQ(kwoOS_DeinitLocalDisplayInfo(dpy, &local), kwvSTATUS_OK);
}

TEST(PixelLayoutOfDepth, FollowsTheRootDepth) {
    struct Case {
        int depth;
        kwtINT bpp;
        kweSURF_FORMAT format;
    } cases[] = {{24, 32, kwvSURF_A8R8G8B8}, {32, 32, kwvSURF_A8R8G8B8}, {16, 16, kwvSURF_R5G6B5},
                 {8, 8, kwvSURF_UNKNOWN},    {15, 15, kwvSURF_UNKNOWN}};
    for (const auto &c : cases) {
        kwtINT bpp = -1;
        kweSURF_FORMAT format = kwvSURF_R8G8B8;
        PixelLayoutOfDepth(c.depth, &bpp, &format);
        EXPECT_EQ(bpp, c.bpp) << c.depth;
        EXPECT_EQ(format, c.format) << c.depth;
    }
}

// The depth reaches the record from a real screen of that depth.
TEST(DriDisplayDepth, RecordsTheLayoutOfAnEightBitScreen) {
    orbemu::Reset();
    emux::Config config;
    config.screens = {{160, 120, 8}};
    emux::XServer server(config);
    Display *dpy = XOpenDisplay(server.DisplayName().c_str());
    ASSERT_TRUE(dpy);
    kwtPOINTER local = nullptr;
    ASSERT_EQ(kwoOS_InitLocalDisplayInfo(dpy, &local), kwvSTATUS_OK);
    auto *d = static_cast<__DRIDisplay *>(local);
    EXPECT_EQ(d->bpp, 8);
    EXPECT_EQ(d->format, kwvSURF_UNKNOWN);
    EXPECT_EQ(d->stride, 160);
    kwoOS_DeinitLocalDisplayInfo(dpy, &local);
    XCloseDisplay(dpy);
}

}  // namespace
