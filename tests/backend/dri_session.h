// A complete DRI connection on the emulated platform, and the helpers the
// tests of registration, binding, refresh and presentation share.
#pragma once

#include "emulated_platform.h"

#include <X11/Xproto.h>
#include <X11/Xutil.h>

#include <cstring>
#include <vector>

#include "kw_hal_user_dri.h"

// A zelext DrawableInfo reply as the server would send it for a window at
// (x, y) of w x h with these clip rectangles (4-byte pixels), or as a
// hostile or buggy server may send it.
inline std::vector<std::uint8_t> DrawableInfoReply(int x, int y, int w, int h, const std::vector<drm_clip_rect_t> &rects,
                                                   std::uint32_t alignedWidth, std::uint32_t alignedHeight,
                                                   std::uint32_t nodeName) {
    std::vector<std::uint8_t> b(44 + 8 * rects.size(), 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); };
    b[0] = X_Reply;
    put32(4, std::uint32_t(3 + 2 * rects.size()));
    put16(8, std::uint16_t(x)), put16(10, std::uint16_t(y)), put16(12, std::uint16_t(w)), put16(14, std::uint16_t(h));
    put32(16, std::uint32_t(rects.size()));
    put16(20, std::uint16_t(x)), put16(22, std::uint16_t(y));
    put32(24, alignedWidth), put32(28, alignedHeight), put32(32, alignedWidth * 4), put32(36, nodeName);
    std::memcpy(b.data() + 44, rects.data(), 8 * rects.size());
    return b;
}

template <class Derived>
class DriSessionTest : public EmulatedPlatformTest<Derived> {
protected:
    using Base = EmulatedPlatformTest<Derived>;
    using Base::dpy;
    using Base::server;

    void SetUp() override {
        Base::SetUp();
        kwtPOINTER local = nullptr;
        ASSERT_EQ(kwoOS_InitLocalDisplayInfo(dpy, &local), kwvSTATUS_OK);
        display = static_cast<__DRIDisplay *>(local);
        ASSERT_TRUE(DRIConnectionComplete(display));
    }
    void TearDown() override {
        while (display && display->drawableStack) kwoOS_DestroyDrawable(display, display->drawableStack->drawable);
        while (display && display->contextStack) kwoOS_DestroyContext(display, display->contextStack->eglContext);
        kwtPOINTER local = display;
        kwoOS_DeinitLocalDisplayInfo(dpy, &local);
        if (observer) XCloseDisplay(observer);
        Base::TearDown();
    }

    // A mapped window, as the server sees it once the call returns.
    Window MappedWindow(int x, int y, int width, int height) {
        HALNativeWindowType w = 0;
        EXPECT_EQ(kwoOS_CreateWindow(dpy, x, y, width, height, &w), kwvSTATUS_OK);
        kwoOS_ShowWindow(dpy, w);
        XSync(dpy, False);
        return Window(w);
    }

    __DRIcontextPriv *Context(std::uintptr_t key) {
        EXPECT_EQ(kwoOS_CreateContext(display, Key(key)), kwvSTATUS_OK);
        return _FindContext(display, Key(key));
    }
    __DRIdrawablePriv *Drawable(Window w) {
        EXPECT_EQ(kwoOS_CreateDrawable(display, w), kwvSTATUS_OK);
        return _FindDrawable(display, w);
    }
    static kwtPOINTER Key(std::uintptr_t key) { return reinterpret_cast<kwtPOINTER>(key); }
    // The drawable, the context of key 1 it was bound to and its window go.
    void DropBoundWindow(__DRIdrawablePriv *d) {
        const Window w = d->drawable;
        kwoOS_DestroyDrawable(display, w);
        kwoOS_DestroyContext(display, Key(1));
        kwoOS_DestroyWindow(dpy, w);
    }

    // A second client, as a window manager or another application would be.
    Display *Observer() {
        if (!observer) observer = XOpenDisplay(server->DisplayName().c_str());
        return observer;
    }
    void ResizeFromOutside(Window w, unsigned width, unsigned height) {
        XResizeWindow(Observer(), w, width, height);
        XSync(Observer(), False);
    }

    // Requests of one kind the emulated server has received.
    std::size_t Sent(emux::Extension e, int minor) const {
        std::size_t n = 0;
        for (const auto &r : server->Requests(e)) n += r.minor == minor;
        return n;
    }
    static constexpr int kGetDrawableInfo = 9, kDrawableInfo = 3, kFullScreenInfo = 4;

    static kwtUINT HardwareLockWord(const __DRIDisplay *d) { return __atomic_load_n(&d->pSAREA->lock.lock, __ATOMIC_SEQ_CST); }

    __DRIDisplay *display = nullptr;
    Display *observer = nullptr;
};
