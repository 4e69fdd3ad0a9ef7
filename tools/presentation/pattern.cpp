/*
 * Computes the test pattern and writes it into a surface's memory. PatternColour gives the colour
 * of a single pixel from the frame number and the size alone; RenderPattern calls it for one row
 * of each kind and copies that row down the surface.
 */
#include "pattern.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "orb_emu.h"

namespace demo {
namespace {

// Colour bars at three-quarter level; yellow and cyan, red and blue tell a
// swap of the red and blue channels apart.
constexpr std::array<std::uint32_t, 8> kBars = {0xc0c0c0, 0xc0c000, 0x00c0c0, 0x00c000,
                                                0xc000c0, 0xc00000, 0x0000c0, 0x101010};
constexpr std::uint32_t kBitOn = 0xe8e8e8, kBitOff = 0x303030, kSeparator = 0x000000;
constexpr unsigned kCounterBits = 16;

unsigned BandHeight(unsigned height) { return std::max(1u, height / 5); }

}  // namespace

// Width and height must be at least 1, since height minus the band would wrap below zero.
std::uint32_t PatternColour(unsigned frame, unsigned x, unsigned y, unsigned width, unsigned height) {
    if (y < height - BandHeight(height)) {
        const unsigned barWidth = std::max(1u, width / unsigned(kBars.size()));
        const unsigned period = barWidth * unsigned(kBars.size());
        // The product is taken in 64 bits so that a high frame number does not overflow. At width
        // 640 a bar is 80 wide and the step 6, so frame 10 shifts by 60 and bar 0 starts at x =
        // 60.
        const unsigned shift = unsigned((std::uint64_t(frame) * std::max(1u, width / 100)) % period);
        // The period is added first because the subtraction is unsigned.
        return kBars[((x + period - shift) % period) / barWidth];
    }
    const unsigned cell = std::max(1u, width / kCounterBits);
    const unsigned index = x / cell;
    // Pixels left over by the division: at width 650 a cell is 40 wide, and x from 640 on lies
    // past the last one.
    if (index >= kCounterBits) return kBitOff;
    if (x % cell == 0 || y == height - BandHeight(height)) return kSeparator;
    // Frame 5 lights cells 13 and 15. Only the low 16 bits show, so frame 65541 looks the same.
    return (frame >> (kCounterBits - 1 - index)) & 1u ? kBitOn : kBitOff;
}

bool RenderPattern(kwoSURF target, unsigned frame) {
    auto info = orbemu::Describe(target);
    const unsigned bytes = info ? orbemu::BytesPerPixel(info->format) : 0;
    if (!info || !info->cpu || bytes == 0 || info->width == 0 || info->height == 0) return false;
    const unsigned width = info->width, height = info->height;
    // The surface may start inside a larger one, hence the offset by its x and y.
    auto *base = static_cast<std::uint8_t *>(info->cpu) + std::size_t(info->y) * info->stride +
                 std::size_t(info->x) * bytes;
    // Rows repeat within the bars and within the band (apart from its top
    // line): build each distinct row once and copy it.
    std::vector<std::uint8_t> row(std::size_t(width) * bytes);
    // No kind has this value, so the first row is always built.
    unsigned built = ~0u;
    // Must tell apart all rows that PatternColour colours differently; a new dependence on y there
    // needs a new kind here.
    auto kind = [&](unsigned y) {
        unsigned top = height - BandHeight(height);
        return y < top ? 0u : y == top ? 1u : 2u;
    };
    for (unsigned y = 0; y < height; ++y) {
        if (kind(y) != built) {
            built = kind(y);
            for (unsigned x = 0; x < width; ++x)
                orbemu::EncodePixel(info->format, 0xff000000u | PatternColour(frame, x, y, width, height),
                                    &row[std::size_t(x) * bytes]);
        }
        // Copies the window's pixels only and leaves the rest of the stride alone.
        std::memcpy(base + std::size_t(y) * info->stride, row.data(), row.size());
    }
    return true;
}

}  // namespace demo
