// Pixel formats of the software GPU: each is a little-endian word of 2, 3 or
// 4 bytes with up to four channel bit fields.  Decoding yields A8R8G8B8, with
// alpha 255 for formats without alpha; encoding writes padding bits as ones.
// Rows are converted as whole rows: copied within one format, bits set
// between formats of one colour layout, pixel by pixel only otherwise.
#include <bit>
#include <cstring>
#include <optional>

#include "hal_state.h"

namespace orbemu {
namespace {

struct Channel {
    unsigned bits, shift;
};
struct FormatInfo {
    kweSURF_FORMAT format;
    unsigned bytes;
    Channel a, r, g, b;
};

constexpr FormatInfo kFormats[] = {
    {kwvSURF_X4R4G4B4, 2, {0, 12}, {4, 8}, {4, 4}, {4, 0}},
    {kwvSURF_A4R4G4B4, 2, {4, 12}, {4, 8}, {4, 4}, {4, 0}},
    {kwvSURF_X1R5G5B5, 2, {0, 15}, {5, 10}, {5, 5}, {5, 0}},
    {kwvSURF_A1R5G5B5, 2, {1, 15}, {5, 10}, {5, 5}, {5, 0}},
    {kwvSURF_R5G6B5, 2, {0, 16}, {5, 11}, {6, 5}, {5, 0}},
    {kwvSURF_R8G8B8, 3, {0, 24}, {8, 16}, {8, 8}, {8, 0}},
    {kwvSURF_X8R8G8B8, 4, {0, 24}, {8, 16}, {8, 8}, {8, 0}},
    {kwvSURF_A8R8G8B8, 4, {8, 24}, {8, 16}, {8, 8}, {8, 0}},
    {kwvSURF_A4B4G4R4, 2, {4, 12}, {4, 0}, {4, 4}, {4, 8}},
    {kwvSURF_A1B5G5R5, 2, {1, 15}, {5, 0}, {5, 5}, {5, 10}},
    {kwvSURF_X8B8G8R8, 4, {0, 24}, {8, 0}, {8, 8}, {8, 16}},
    {kwvSURF_A8B8G8R8, 4, {8, 24}, {8, 0}, {8, 8}, {8, 16}},
    {kwvSURF_X4B4G4R4, 2, {0, 12}, {4, 0}, {4, 4}, {4, 8}},
    {kwvSURF_X1B5G5R5, 2, {0, 15}, {5, 0}, {5, 5}, {5, 10}},
};

const FormatInfo *Find(kweSURF_FORMAT format) {
    for (const auto &f : kFormats)
        if (f.format == format) return &f;
    return nullptr;
}

std::uint32_t Load(const std::uint8_t *p, unsigned bytes) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v |= std::uint32_t(p[i]) << (8 * i);
    return v;
}

void Store(std::uint8_t *p, unsigned bytes, std::uint32_t v) {
    for (unsigned i = 0; i < bytes; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// Widen an n-bit channel to 8 bits by bit replication (so full scale stays full).
unsigned To8(std::uint32_t word, Channel c, unsigned absent) {
    if (c.bits == 0) return absent;
    unsigned v = (word >> c.shift) & ((1u << c.bits) - 1);
    unsigned out = 0;
    for (int filled = 0; filled < 8; filled += int(c.bits)) out = (out << c.bits) | v;
    int extra = int(((8 + c.bits - 1) / c.bits) * c.bits) - 8;
    return (out >> extra) & 0xFF;
}

std::uint32_t From8(unsigned v8, Channel c) {
    if (c.bits == 0) return 0;
    return (std::uint32_t(v8) >> (8 - c.bits)) << c.shift;
}

std::uint32_t PaddingBits(const FormatInfo &f) {
    std::uint32_t used = 0;
    for (Channel c : {f.a, f.r, f.g, f.b})
        if (c.bits) used |= ((1u << c.bits) - 1) << c.shift;
    std::uint32_t all = f.bytes == 4 ? 0xFFFFFFFFu : ((1u << (8 * f.bytes)) - 1);
    return all & ~used;
}

std::uint32_t Mask(Channel c) { return c.bits ? ((1u << c.bits) - 1) << c.shift : 0; }

std::uint32_t DecodeWith(const FormatInfo &f, const std::uint8_t *pixel) {
    std::uint32_t w = Load(pixel, f.bytes);
    return (To8(w, f.a, 0xFF) << 24) | (To8(w, f.r, 0) << 16) | (To8(w, f.g, 0) << 8) | To8(w, f.b, 0);
}

void EncodeWith(const FormatInfo &f, std::uint32_t argb, std::uint8_t *pixel) {
    std::uint32_t w = From8(argb >> 24, f.a) | From8((argb >> 16) & 0xFF, f.r) | From8((argb >> 8) & 0xFF, f.g) |
                      From8(argb & 0xFF, f.b) | PaddingBits(f);
    Store(pixel, f.bytes, w);
}

// Formats that differ at most in having alpha or padding bits where the
// other has them (X8R8G8B8 and A8R8G8B8): converting keeps the colour (and
// a common alpha) bits and sets the rest, dst = (src & keep) | set.
struct BitRule {
    std::uint32_t keep, set;
};
std::optional<BitRule> SameColourLayout(const FormatInfo &from, const FormatInfo &to) {
    auto same = [](Channel a, Channel b) { return a.bits == b.bits && a.shift == b.shift; };
    if (from.bytes != to.bytes || !same(from.r, to.r) || !same(from.g, to.g) || !same(from.b, to.b)) return std::nullopt;
    const bool commonAlpha = same(from.a, to.a);
    if (!commonAlpha && from.a.bits && to.a.bits) return std::nullopt;
    std::uint32_t keep = Mask(to.r) | Mask(to.g) | Mask(to.b) | (commonAlpha ? Mask(to.a) : 0);
    std::uint32_t set = PaddingBits(to) | (from.a.bits == 0 ? Mask(to.a) : 0);
    return BitRule{keep, set};
}

}  // namespace

void ConvertRow(kweSURF_FORMAT from, kweSURF_FORMAT to, const std::uint8_t *src, std::uint8_t *dst, kwtUINT width) {
    const FormatInfo *f = Find(from), *t = Find(to);
    if (!f || !t) return;
    if (from == to) {
        std::memmove(dst, src, std::size_t(width) * f->bytes);
        return;
    }
    if (auto rule = SameColourLayout(*f, *t)) {
        const unsigned bytes = f->bytes;
        if (bytes == 4 && std::endian::native == std::endian::little) {
            for (kwtUINT c = 0; c < width; ++c) {
                std::uint32_t w;
                std::memcpy(&w, src + 4 * c, 4);
                w = (w & rule->keep) | rule->set;
                std::memcpy(dst + 4 * c, &w, 4);
            }
            return;
        }
        for (kwtUINT c = 0; c < width; ++c)
            Store(dst + c * bytes, bytes, (Load(src + c * bytes, bytes) & rule->keep) | rule->set);
        return;
    }
    for (kwtUINT c = 0; c < width; ++c) EncodeWith(*t, DecodeWith(*f, src + c * f->bytes), dst + c * t->bytes);
}

unsigned BytesPerPixel(kweSURF_FORMAT format) {
    const FormatInfo *f = Find(format);
    return f ? f->bytes : 0;
}

std::uint32_t DecodePixel(kweSURF_FORMAT format, const std::uint8_t *pixel) {
    const FormatInfo *f = Find(format);
    return f ? DecodeWith(*f, pixel) : 0;
}

void EncodePixel(kweSURF_FORMAT format, std::uint32_t argb, std::uint8_t *pixel) {
    if (const FormatInfo *f = Find(format)) EncodeWith(*f, argb, pixel);
}

}  // namespace orbemu
