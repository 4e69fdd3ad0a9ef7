// Shared by the pixmap tests: pixmaps made directly through Xlib, the mapped
// list as the backend holds it, zelext replies put on the wire by hand, and
// the counts of real work the emulated server and HAL saw.
#pragma once

#include "emulated_platform.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "kw_hal_user_dri.h"

namespace pxt {

using emux::Extension;

constexpr int kZelDrawableInfo = 3;  // zelext minor opcode
constexpr std::uint8_t kBadDrawable = 9;

// A DrawableInfo reply of 44 bytes with no clip rectangles.
inline std::vector<std::uint8_t> DrawableInfoReply(std::uint32_t stride, std::uint32_t nodeName,
                                                   std::uint32_t alignedWidth = 16,
                                                   std::uint32_t alignedHeight = 4) {
    std::vector<std::uint8_t> b(44, 0);
    auto put = [&](std::size_t off, std::uint32_t v) { std::memcpy(b.data() + off, &v, 4); };
    b[0] = 1;  // X_Reply
    put(4, 3);  // words after the first 32 bytes
    put(24, alignedWidth);
    put(28, alignedHeight);
    put(32, stride);
    put(36, nodeName);
    return b;
}

inline emux::ScriptedAnswer ScriptedReply(std::vector<std::uint8_t> bytes) {
    emux::ScriptedAnswer a;
    a.kind = emux::ScriptedAnswer::Kind::Reply;
    a.bytes = std::move(bytes);
    return a;
}

inline emux::ScriptedAnswer ScriptedError(std::uint8_t code) {
    emux::ScriptedAnswer a;
    a.kind = emux::ScriptedAnswer::Kind::Error;
    a.errorCode = code;
    return a;
}

// The records of the mapped list, head first.
inline std::vector<Drawable> MappedList() {
    std::vector<Drawable> out;
    for (PMPIXMAP p = _vpixmaphead; p; p = static_cast<PMPIXMAP>(p->next)) out.push_back(p->pixmap);
    return out;
}

// Records left behind by a test that failed half-way must not leak into the
// next one (the HAL forgets its nodes between tests).
inline void ForgetMappings() {
    MPIXMAP removed;
    while (_vpixmaphead) _unSetPixmapMapped(nullptr, _vpixmaphead->pixmap, &removed);
    _cachepixmap = MPIXMAP{};
}

// Counts of work that costs something: DrawableInfo round trips, imports,
// locks, unlocks and releases.
struct Cost {
    std::size_t drawableInfo = 0;
    std::uint64_t imports = 0, locks = 0, unlocks = 0, releases = 0;
    bool operator==(const Cost &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Cost &c) {
    return os << "{info " << c.drawableInfo << ", import " << c.imports << ", lock " << c.locks << ", unlock "
              << c.unlocks << ", release " << c.releases << "}";
}

template <class Derived>
class PixmapTest : public EmulatedPlatformTest<Derived> {
protected:
    using Base = EmulatedPlatformTest<Derived>;
    void SetUp() override {
        Base::SetUp();
        ForgetMappings();
    }
    void TearDown() override {
        ForgetMappings();
        Base::TearDown();
    }

    Pixmap Make(unsigned width, unsigned height, unsigned depth = 24) {
        Display *d = this->dpy;
        Pixmap p = XCreatePixmap(d, DefaultRootWindow(d), width, height, depth);
        XSync(d, False);
        return p;
    }

    Cost Spent() const {
        Cost c;
        for (const auto &r : this->server->Requests(Extension::Zelext)) c.drawableInfo += r.minor == kZelDrawableInfo;
        c.imports = orbemu::Calls(orbemu::Op::Import);
        c.locks = orbemu::Calls(orbemu::Op::Lock);
        c.unlocks = orbemu::Calls(orbemu::Op::Unlock);
        c.releases = orbemu::Calls(orbemu::Op::Release);
        return c;
    }
    static Cost Delta(const Cost &after, const Cost &before) {
        return Cost{after.drawableInfo - before.drawableInfo, after.imports - before.imports,
                    after.locks - before.locks, after.unlocks - before.unlocks, after.releases - before.releases};
    }
};

}  // namespace pxt
