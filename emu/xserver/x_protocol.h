// Core X protocol numbers the emulated X driver reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emux::x {

// Errors.
constexpr std::uint8_t kBadRequest = 1, kBadValue = 2, kBadWindow = 3, kBadDrawable = 9, kBadAlloc = 11,
                       kBadLength = 16;

// Core requests.
constexpr std::uint8_t kCreateWindow = 1, kDestroyWindow = 4, kDestroySubwindows = 5, kReparentWindow = 7,
                       kMapWindow = 8, kMapSubwindows = 9, kUnmapWindow = 10, kUnmapSubwindows = 11,
                       kConfigureWindow = 12, kCirculateWindow = 13, kCreatePixmap = 53, kFreePixmap = 54,
                       kCreateGC = 55, kFreeGC = 60, kCopyArea = 62, kPutImage = 72;
constexpr std::uint8_t kZPixmap = 2;

inline std::size_t Pad4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

}  // namespace emux::x
