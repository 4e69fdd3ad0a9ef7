// Reading and writing X protocol fields in a connection's byte order.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace emux {

struct Wire {
    bool big = false;  // the client's byte order ('B' at set-up)

    std::uint16_t U16(const std::uint8_t *p) const {
        return big ? std::uint16_t(p[0] << 8 | p[1]) : std::uint16_t(p[1] << 8 | p[0]);
    }
    std::uint32_t U32(const std::uint8_t *p) const {
        return big ? std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]
                   : std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    }
    void Put16(std::uint8_t *p, std::uint16_t v) const {
        if (big) {
            p[0] = std::uint8_t(v >> 8), p[1] = std::uint8_t(v);
        } else {
            p[0] = std::uint8_t(v), p[1] = std::uint8_t(v >> 8);
        }
    }
    void Put32(std::uint8_t *p, std::uint32_t v) const {
        for (int i = 0; i < 4; ++i) p[big ? 3 - i : i] = std::uint8_t(v >> (8 * i));
    }
};

// A reply under construction: 32 bytes of header and fields, then data.
class ReplyBuilder {
public:
    explicit ReplyBuilder(Wire wire, std::size_t fixedBytes = 32) : wire_(wire), bytes_(fixedBytes < 32 ? 32 : fixedBytes) {
        bytes_[0] = 1;  // X reply
    }
    ReplyBuilder &U8(std::size_t off, std::uint8_t v) { return bytes_[off] = v, *this; }
    ReplyBuilder &U16(std::size_t off, std::uint16_t v) { return wire_.Put16(&bytes_[off], v), *this; }
    ReplyBuilder &U32(std::size_t off, std::uint32_t v) { return wire_.Put32(&bytes_[off], v), *this; }
    ReplyBuilder &Data(const void *data, std::size_t n) {
        auto *p = static_cast<const std::uint8_t *>(data);
        bytes_.insert(bytes_.end(), p, p + n);
        return *this;
    }
    ReplyBuilder &Data16(std::uint16_t v) {
        std::uint8_t b[2];
        wire_.Put16(b, v);
        return Data(b, 2);
    }
    // Pads the data to a multiple of 4 and sets the length word.
    std::vector<std::uint8_t> Finish() {
        bytes_.resize((bytes_.size() + 3) / 4 * 4);
        wire_.Put32(&bytes_[4], std::uint32_t((bytes_.size() - 32) / 4));
        return std::move(bytes_);
    }

private:
    Wire wire_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace emux
