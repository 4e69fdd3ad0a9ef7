// The tests' view of the two clients' drawable queries: their outputs preset
// to sentinels (call_outputs.h) and replies to script for them.
#pragma once

#include <cstdint>

// GoogleTest before Xlib, whose None clashes with it.
#include "xclient_fixture.h"
// Then Xlib.
#include "call_outputs.h"

namespace xct {

// Fixed parts of the drawable replies with the given counts; the tests add
// rectangles.
inline Reply DrawableInfoReply(std::uint32_t nFront, std::uint32_t nBack) {
    return Reply(36)
        .U32(8, 7)
        .U32(12, 0x01020304)
        .I16(16, -10)
        .I16(18, -1)
        .I16(20, 300)
        .U16(22, 0x8000)
        .U32(24, nFront)
        .I16(28, -3)
        .I16(30, 4)
        .U32(32, nBack);
}

inline Reply ZelInfoReply(std::uint32_t nRects, std::uint32_t nodeName) {
    return Reply(44)
        .I16(8, -5)
        .I16(10, 7)
        .I16(12, 100)
        .I16(14, 50)
        .U32(16, nRects)
        .I16(20, 2)
        .I16(22, -1)
        .U32(24, 112)
        .U32(28, 52)
        .U32(32, 448)
        .U32(36, nodeName)
        .U32(40, 0x80001000u);
}

}  // namespace xct
