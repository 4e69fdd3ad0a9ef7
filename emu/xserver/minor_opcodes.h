// The minor opcodes of the two extensions the emulated X driver serves, as
// the server numbers them.  The server and its tests name them from here,
// never from the clients' own headers, so that a client sending the wrong
// opcode fails a test instead of agreeing with itself.
#pragma once

namespace emux::minor {

// XFree86-DRI
constexpr int kDriQueryVersion = 0;
constexpr int kDriQueryDirectRenderingCapable = 1;
constexpr int kDriOpenConnection = 2;
constexpr int kDriCloseConnection = 3;
constexpr int kDriGetClientDriverName = 4;
constexpr int kDriCreateContext = 5;
constexpr int kDriDestroyContext = 6;
constexpr int kDriCreateDrawable = 7;
constexpr int kDriDestroyDrawable = 8;
constexpr int kDriGetDrawableInfo = 9;
constexpr int kDriGetDeviceInfo = 10;
constexpr int kDriAuthConnection = 11;
constexpr int kDriCount = 12;  // minors from here on are not served

// zelext
constexpr int kZelDrawableFlush = 2;
constexpr int kZelDrawableInfo = 3;
constexpr int kZelFullScreenInfo = 4;
constexpr int kZelDrawableSetFlag = 11;

}  // namespace emux::minor
