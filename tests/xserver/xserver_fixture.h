// The fixture of the emulated X server's tests: one server with one
// 320x240 screen for the suite, a fresh software HAL, device and connection
// per test, raw extension requests, and readers of replies, stamps and
// pixels.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>

#include "emu_drm.h"
#include "emu_xserver.h"
#include "minor_opcodes.h"
#include "orb_emu.h"

// Xlib's extension-writing interface, last: it defines min and max.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>

using emux::Extension;
namespace minor = emux::minor;

inline int lastErrorCode = 0, lastErrorRequest = 0;
inline int RecordError(Display *, XErrorEvent *e) {
    lastErrorCode = e->error_code;
    lastErrorRequest = e->request_code;
    return 0;
}

// Reply fields, in this machine's byte order (which the client's is).
inline std::uint32_t Field32(const std::vector<std::uint8_t> &reply, std::size_t offset) {
    std::uint32_t v = 0;
    std::memcpy(&v, reply.data() + offset, 4);
    return v;
}

// Clip rectangles of a reply as {x1, y1, x2, y2}.
using Rect = std::array<int, 4>;
inline std::vector<Rect> Rects(const std::vector<std::uint8_t> &reply, std::size_t countOffset, std::size_t first) {
    if (reply.size() < first) return {};
    std::vector<drm_clip_rect_t> rects(Field32(reply, countOffset));
    if (first + rects.size() * sizeof(drm_clip_rect_t) > reply.size()) return {};
    std::memcpy(rects.data(), reply.data() + first, rects.size() * sizeof(drm_clip_rect_t));
    std::vector<Rect> out;
    for (const auto &r : rects) out.push_back({r.x1, r.y1, r.x2, r.y2});
    return out;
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
        lastErrorCode = lastErrorRequest = 0;
        majors.clear();
        previousHandler = XSetErrorHandler(RecordError);
    }
    void TearDown() override {
        if (dpy) XCloseDisplay(dpy);
        XSetErrorHandler(previousHandler);
    }

    int Major(Extension e) {
        if (auto known = majors.find(e); known != majors.end()) return known->second;
        int major = 0, event, error;
        EXPECT_TRUE(XQueryExtension(dpy, emux::ExtensionName(e), &major, &event, &error));
        return majors[e] = major;
    }

    // Queues one request of `words` 32-bit words, its header filled in; the
    // display is locked (so the extension's major opcode is looked up before).
    void Put(int major, int minor, const std::vector<std::uint32_t> &words) {
        auto *req = static_cast<std::uint8_t *>(_XGetRequest(dpy, std::uint8_t(minor), words.size() * 4));
        for (std::size_t i = 1; i < words.size(); ++i) std::memcpy(req + 4 * i, &words[i], 4);
        req[0] = std::uint8_t(major);
        req[1] = std::uint8_t(minor);
    }

    // Sends one request of `words` 32-bit words (header filled in) and, when
    // it has one, reads its reply with `extra` words beyond 32 bytes.
    bool Send(Extension e, int minor, std::vector<std::uint32_t> words, xReply *reply = nullptr, int extra = 0) {
        const int major = Major(e);
        LockDisplay(dpy);
        Put(major, minor, words);
        bool ok = true;
        if (reply) ok = _XReply(dpy, reply, extra, xFalse);
        UnlockDisplay(dpy);
        SyncHandle();
        return ok;
    }

    // Sends one request and returns its whole reply (empty on an error).
    std::vector<std::uint8_t> Call(Extension e, int minor, std::vector<std::uint32_t> words) {
        const int major = Major(e);
        LockDisplay(dpy);
        Put(major, minor, words);
        xReply reply;
        std::vector<std::uint8_t> bytes;
        if (_XReply(dpy, &reply, 0, xFalse)) {
            bytes.resize(32 + std::size_t(reply.generic.length) * 4);
            std::memcpy(bytes.data(), &reply, 32);
            if (reply.generic.length) _XRead(dpy, reinterpret_cast<char *>(bytes.data() + 32), long(bytes.size() - 32));
        }
        UnlockDisplay(dpy);
        SyncHandle();
        return bytes;
    }
    // zelext DrawableInfo: nodeName at 36, clip rectangles counted at 16 from 44.
    std::vector<std::uint8_t> ZelInfo(Drawable d) {
        return Call(Extension::Zelext, minor::kZelDrawableInfo, {0, 0, std::uint32_t(d)});
    }
    // XFree86-DRI GetDrawableInfo: stamp at 12, clip rectangles counted at 24 from 36.
    std::vector<std::uint8_t> DriInfo(Window w) {
        return Call(Extension::Dri, minor::kDriGetDrawableInfo, {0, 0, std::uint32_t(w)});
    }
    void Flush(Drawable d) { Send(Extension::Zelext, minor::kZelDrawableFlush, {0, 0, std::uint32_t(d)}); }

    // Runs `requests` with the fixture's requests going to `other`.
    template <class F>
    void On(Display *other, F requests) {
        std::swap(dpy, other);
        requests();
        std::swap(dpy, other);
    }

    Window MappedWindow(int x, int y, int w, int h, unsigned border = 0, unsigned long background = 0) {
        Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, w, h, border, 0, background);
        XMapWindow(dpy, win);
        XSync(dpy, False);
        return win;
    }

    // The current stamp of a DRI drawable in the shared area.
    std::uint32_t Stamp(Window w) {
        for (const auto &d : server->Drawables()) {
            if (d.drawable != w) continue;
            // Atomic: the server may write it meanwhile (a lock held in
            // another process orders nothing that TSan sees).
            auto *word = reinterpret_cast<std::uint32_t *>(static_cast<std::uint8_t *>(emudrm::SharedArea()) + 128 +
                                                           8 * d.tableIndex);
            return __atomic_load_n(word, __ATOMIC_ACQUIRE);
        }
        ADD_FAILURE() << "no DRI drawable " << w;
        return 0;
    }

    // Pixels as Xvfb has them, 0xRRGGBB.
    std::vector<std::uint32_t> Pixels(Drawable d, int x, int y, unsigned w, unsigned h) {
        XImage *image = XGetImage(dpy, d, x, y, w, h, AllPlanes, ZPixmap);
        std::vector<std::uint32_t> out;
        if (!image) return out;
        for (unsigned r = 0; r < h; ++r)
            for (unsigned c = 0; c < w; ++c) out.push_back(std::uint32_t(XGetPixel(image, int(c), int(r))) & 0xffffff);
        XDestroyImage(image);
        return out;
    }

    static inline emux::XServer *server = nullptr;
    Display *dpy = nullptr;
    XErrorHandler previousHandler = nullptr;
    std::map<Extension, int> majors;
};

// A pattern no two nearby pixels share.
inline std::uint32_t Pattern(int x, int y) { return std::uint32_t(0x400000 | (y & 0xff) << 8 | (x * 3 & 0xff)); }

// Writes the pattern into a node of 32-bit pixels: pattern pixel (x, y) at
// node pixel (atX + x, atY + y).
inline void WriteNode(const emux::ZelDrawable &z, int atX, int atY, int w, int h) {
    auto bytes = orbemu::VideoMemoryBytes(z.nodeName);
    ASSERT_GE(bytes.size(), std::size_t(atY + h) * z.stride);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint32_t v = Pattern(x, y);
            std::memcpy(bytes.data() + std::size_t(atY + y) * z.stride + std::size_t(atX + x) * 4, &v, 4);
        }
}
