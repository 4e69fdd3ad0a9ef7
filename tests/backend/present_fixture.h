// Presenting frames on the emulated platform: frames as the EGL library
// hands them over, and where their pixels land.
#pragma once

#include "dri_session.h"
#include "screen_image.h"
#include "submitting_resolve.h"

#include <cstring>
#include <vector>


// The colour the test pattern has at (x, y) of a frame.
inline std::uint32_t Pattern(kwtUINT x, kwtUINT y) { return 0xff000000u | ((x * 5) & 0xff) << 16 | ((y * 7) & 0xff) << 8 | ((x + y) & 0xff); }

template <class Derived>
class PresentTest : public DriSessionTest<Derived> {
protected:
    using Base = DriSessionTest<Derived>;
    using Base::display;
    using Base::dpy;
    using Base::server;

    void TearDown() override {
        for (kwoSURF s : surfaces) kwoSURF_Destroy(s);
        Base::TearDown();
    }

    // A rendered frame and the caller's resolve target, as EGL hands them over.
    struct Frame {
        kwoSURF render, resolve;
        void *bits;
        kwtUINT width, height;
    };
    Frame MakeFrame(kwtUINT width, kwtUINT height, kweSURF_FORMAT format = kwvSURF_A8R8G8B8) {
        Frame f{orbemu::CreateSurface(kwvSURF_RENDER_TARGET, format, width, height),
                orbemu::CreateSurface(kwvSURF_BITMAP, format, width, height), nullptr, width, height};
        surfaces.push_back(f.render);
        surfaces.push_back(f.resolve);
        for (kwtUINT y = 0; y < height; ++y)
            for (kwtUINT x = 0; x < width; ++x) orbemu::WritePixel(f.render, x, y, Pattern(x, y));
        f.bits = orbemu::Describe(f.resolve)->cpu;
        return f;
    }

    // A context bound to a mapped window.
    __DRIdrawablePriv *Bound(int x, int y, int width, int height) {
        Window w = this->MappedWindow(x, y, width, height);
        this->Context(1);
        __DRIdrawablePriv *d = this->Drawable(w);
        EXPECT_EQ(kwoOS_MakeCurrent(display, w, w, this->Key(1), nullptr), kwvSTATUS_OK);
        return d;
    }

    kweSTATUS Swap(__DRIdrawablePriv *d, const Frame &f, kwtUINT *width = nullptr, kwtUINT *height = nullptr) {
        kwtUINT w = f.width, h = f.height;
        kweSTATUS s = kwoOS_SwapBuffers(display, d->drawable, f.render, f.resolve, f.bits, &w, &h);
        if (width) *width = w;
        if (height) *height = h;
        return s;
    }

    // The generic swap of a frame, which returns holding the lock until
    // kwoOS_DrawSurface completes it.
    kweSTATUS GenericSwap(__DRIdrawablePriv *d, const Frame &f) {
        kwtUINT w = f.width, h = f.height;
        return kwoOS_SwapBuffersGeneric_Async(display, d->drawable, f.render, f.resolve, f.bits, &w, &h,
                                              ResolveAndSubmit);
    }

    // Neither lock is held: drmMutex can be taken, the lock word has no held bit.
    static bool MutexFree() {
        if (pthread_mutex_trylock(&drmMutex) != 0) return false;
        pthread_mutex_unlock(&drmMutex);
        return true;
    }
    bool HardwareLockFree() const { return !(this->HardwareLockWord(display) & 0x80000000u); }

    // A pixel of the screen as X sees it.
    std::uint32_t ScreenPixel(int x, int y) {
        XImage *image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return 0xdeadbeef;
        std::uint32_t p = std::uint32_t(XGetPixel(image, 0, 0));
        XDestroyImage(image);
        return p;
    }

    ScreenImage WholeScreen() { return ::WholeScreen(dpy); }

    // A pixel of the window, in its video memory (which holds the window
    // at its place on the screen).
    std::uint32_t NodePixel(const __DRIdrawablePriv *d, int x, int y) {
        auto zel = server->Zel(d->drawable);
        if (!zel || !zel->nodeName) return 0xdeadbeef;
        std::uint32_t p;
        std::size_t at = std::size_t(d->yWOrigin + y) * zel->stride + std::size_t(d->xWOrigin + x) * 4;
        std::memcpy(&p, orbemu::VideoMemoryBytes(zel->nodeName).data() + at, 4);
        return p;
    }

    std::vector<kwoSURF> surfaces;
};

