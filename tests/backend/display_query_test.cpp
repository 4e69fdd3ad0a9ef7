// Display queries on real Xvfb screens.
#include <cstdlib>
#include <cstring>
#include <functional>

#include "emulated_platform.h"

#include <X11/Xutil.h>
#include "kw_hal_user_dri.h"

namespace {

halDISPLAY_INFO Poisoned() {
    halDISPLAY_INFO info;
    std::memset(&info, 0xab, sizeof info);
    return info;
}

class DisplayQuery24Test : public EmulatedPlatformTest<DisplayQuery24Test> {
public:
    static emux::Config Platform() { return Screens({{320, 240, 24}}); }
};

class DisplayQuery16Test : public EmulatedPlatformTest<DisplayQuery16Test> {
public:
    static emux::Config Platform() { return Screens({{200, 100, 16}}); }
};

struct Expected {
    int width, height, bpp;
    unsigned alpha[2], red[2], green[2], blue[2];  // length, offset
};

void ExpectLayout(Display *dpy, const Expected &e) {
    halDISPLAY_INFO info = Poisoned();
    info.multiBuffer = 3;
    info.backBufferY = 77;
    ASSERT_EQ(kwoOS_GetDisplayInfoEx(dpy, 0, sizeof info, &info), kwvSTATUS_OK);
    EXPECT_EQ(info.width, e.width);
    EXPECT_EQ(info.height, e.height);
    EXPECT_EQ(info.stride, -1);
    EXPECT_EQ(info.bitsPerPixel, e.bpp);
    EXPECT_EQ(info.logical, nullptr);
    EXPECT_EQ(info.physical, 0xFFFFFFFFul);
    EXPECT_EQ(info.wrapFB, 1);
    EXPECT_EQ(info.flip, 0);
    EXPECT_EQ(info.multiBuffer, 3) << "not the backend's to write";
    EXPECT_EQ(info.backBufferY, 77);
    EXPECT_EQ(info.alphaLength, e.alpha[0]);
    EXPECT_EQ(info.alphaOffset, e.alpha[1]);
    EXPECT_EQ(info.redLength, e.red[0]);
    EXPECT_EQ(info.redOffset, e.red[1]);
    EXPECT_EQ(info.greenLength, e.green[0]);
    EXPECT_EQ(info.greenOffset, e.green[1]);
    EXPECT_EQ(info.blueLength, e.blue[0]);
    EXPECT_EQ(info.blueOffset, e.blue[1]);

    // The second form fills the same record and reports that no framebuffer
    // address is offered.
    halDISPLAY_INFO again = Poisoned();
    again.multiBuffer = 3;
    again.backBufferY = 77;
    EXPECT_EQ(kwoOS_GetDisplayInfoEx2(dpy, 0, nullptr, sizeof again, &again), kwvSTATUS_NOT_SUPPORTED);
    EXPECT_EQ(std::memcmp(&info, &again, sizeof info), 0);
}

TEST_F(DisplayQuery24Test, ReportsTheLayoutOfA32BitScreenOfDepth24) {
    ExpectLayout(dpy, {320, 240, 32, {8, 24}, {8, 16}, {8, 8}, {8, 0}});
}

TEST_F(DisplayQuery16Test, ReportsThe565Layout) { ExpectLayout(dpy, {200, 100, 16, {0, 16}, {5, 11}, {6, 5}, {5, 0}}); }

TEST_F(DisplayQuery24Test, RecordOfAnotherSizeIsRefusedUntouched) {
    for (kwtUINT size : {kwtUINT(sizeof(halDISPLAY_INFO) - 1), kwtUINT(sizeof(halDISPLAY_INFO) + 1)}) {
        halDISPLAY_INFO info = Poisoned(), pristine = Poisoned();
        EXPECT_EQ(kwoOS_GetDisplayInfoEx(dpy, 0, size, &info), kwvSTATUS_INVALID_ARGUMENT);
        EXPECT_EQ(kwoOS_GetDisplayInfoEx2(dpy, 0, nullptr, size, &info), kwvSTATUS_INVALID_ARGUMENT);
        EXPECT_EQ(std::memcmp(&info, &pristine, sizeof info), 0);
    }
    halDISPLAY_INFO info;
    EXPECT_EQ(kwoOS_GetDisplayInfoEx(nullptr, 0, sizeof info, &info), kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kwoOS_GetDisplayInfoEx(dpy, 0, sizeof info, nullptr), kwvSTATUS_INVALID_ARGUMENT);
}

TEST_F(DisplayQuery24Test, GetDisplayInfoFillsWhatIsAskedFor) {
    kwtINT width = 0, height = 0, stride = 5, bpp = 0;
    kwtSIZE_T physical = 0;
    ASSERT_EQ(kwoOS_GetDisplayInfo(dpy, &width, &height, &physical, &stride, &bpp), kwvSTATUS_OK);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    EXPECT_EQ(physical, kwtSIZE_T(0xFFFFFFFFu));
    EXPECT_EQ(stride, 0);
    EXPECT_EQ(bpp, 32);
    EXPECT_EQ(kwoOS_GetDisplayInfo(dpy, nullptr, nullptr, nullptr, nullptr, nullptr), kwvSTATUS_OK);
    EXPECT_EQ(kwoOS_GetDisplayInfo(nullptr, &width, nullptr, nullptr, nullptr, nullptr), kwvSTATUS_INVALID_ARGUMENT);
}

TEST_F(DisplayQuery24Test, OpensTheDefaultDisplayWhateverTheIndex) {
    setenv("DISPLAY", server->DisplayName().c_str(), 1);
    for (kwtINT index : {0, 5}) {
        HALNativeDisplayType opened = nullptr;
        ASSERT_EQ(kwoOS_GetDisplayByIndex(index, &opened, nullptr), kwvSTATUS_OK);
        EXPECT_STREQ(DisplayString(opened), DisplayString(dpy));
        EXPECT_EQ(kwoOS_IsValidDisplay(opened), kwvSTATUS_OK);
        kwtINT visual = 0;
        EXPECT_EQ(kwoOS_GetNativeVisualId(opened, &visual), kwvSTATUS_OK);
        EXPECT_EQ(kwtUINT(visual), XVisualIDFromVisual(DefaultVisual(dpy, 0)));
        EXPECT_EQ(kwoOS_DestroyDisplay(opened), kwvSTATUS_OK);
    }
    setenv("DISPLAY", ":nowhere", 1);
    HALNativeDisplayType opened = reinterpret_cast<HALNativeDisplayType>(1);
    EXPECT_EQ(kwoOS_GetDisplay(&opened, nullptr), kwvSTATUS_OUT_OF_RESOURCES);
    EXPECT_EQ(opened, nullptr);
    unsetenv("DISPLAY");
    EXPECT_EQ(kwoOS_DestroyDisplay(nullptr), kwvSTATUS_OK);
    EXPECT_EQ(kwoOS_IsValidDisplay(nullptr), kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kwoOS_SynchronousFlip(dpy), kwvFALSE);
    EXPECT_EQ(kwoOS_SynchronousFlip(nullptr), kwvFALSE);
    EXPECT_EQ(kwoOS_GetNativeVisualId(dpy, nullptr), kwvSTATUS_INVALID_ARGUMENT);
}

TEST_F(DisplayQuery24Test, UnofferedOperationsWriteNothing) {
    kwtINT a = 11, b = 12, x = 13, y = 14;
    kwtUINT offset = 15;
    kwtPOINTER context = &a;
    kwoSURF surface = reinterpret_cast<kwoSURF>(&b);
    std::function<kweSTATUS()> calls[] = {
        [&] { return kwoOS_GetDisplayVirtual(dpy, &a, &b); },
        [&] { return kwoOS_GetDisplayBackbuffer(dpy, 1, &context, &surface, &offset, &x, &y); },
        [&] { return kwoOS_GetDisplayBackbufferEx(dpy, 1, nullptr, &context, &surface, &offset, &x, &y); },
        [&] { return kwoOS_SetDisplayVirtual(dpy, 1, 0, 0, 0); },
        [&] { return kwoOS_SetDisplayVirtualEx(dpy, 1, nullptr, nullptr, 0, 0, 0); },
        [&] { return kwoOS_SetSwapInterval(dpy, 1); },
        [&] { return kwoOS_SetSwapIntervalEx(dpy, 1, nullptr); },
        [&] { return kwoOS_GetSwapInterval(dpy, &a, &b); },
    };
    for (auto &call : calls) EXPECT_EQ(call(), kwvSTATUS_NOT_SUPPORTED);
    EXPECT_EQ(a, 11);
    EXPECT_EQ(b, 12);
    EXPECT_EQ(x, 13);
    EXPECT_EQ(y, 14);
    EXPECT_EQ(offset, 15u);
    EXPECT_EQ(context, &a);
    EXPECT_EQ(surface, reinterpret_cast<kwoSURF>(&b));
}

TEST(ColorBitsFromMask, CountsTheLowestRunOfSetBits) {
    struct Case {
        kwtSIZE_T mask;
        kwtUINT length, offset;
    } cases[] = {
        {0, 0, 0},          {0xFFFFFFFFu, 32, 0}, {0b1011, 2, 0},  {0xF0000000u, 4, 28},
        {0xFF, 8, 0},       {0xF800, 5, 11},      {0x07E0, 6, 5},  {0x001F, 5, 0},
        {0xFF0000, 8, 16},
    };
    for (const auto &c : cases) {
        kwtUINT length = 99, offset = 99;
        _GetColorBitsInfoFromMask(c.mask, &length, &offset);
        EXPECT_EQ(length, c.length) << std::hex << c.mask;
        EXPECT_EQ(offset, c.offset) << std::hex << c.mask;
        offset = 99;
        _GetColorBitsInfoFromMask(c.mask, nullptr, &offset);
        EXPECT_EQ(offset, c.offset);
    }
    _GetColorBitsInfoFromMask(0xFF, nullptr, nullptr);
}

}  // namespace
