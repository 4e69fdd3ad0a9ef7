// Requests and replies as bytes on the wire: reading the fields of a request
// the emulated X server logged, and building a reply for it to answer with.
#pragma once

#include <drm.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace xct {

// Xlib stores request and reply fields in the connection's byte order, the
// client's own.
inline std::uint16_t Get16(const std::vector<std::uint8_t> &b, std::size_t off) {
    std::uint16_t v = 0;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}
inline std::uint32_t Get32(const std::vector<std::uint8_t> &b, std::size_t off) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// A reply as the server puts it on the wire: a fixed part, then data.  The
// length word counts the 4-byte words after the first 32 bytes; Bytes()
// always yields exactly 32 + 4 x length bytes so that the stream stays whole,
// whatever the counts inside claim.
class Reply {
public:
    explicit Reply(std::size_t fixedBytes = 32) : bytes_(fixedBytes, 0) { bytes_[0] = 1; }
    Reply &U8(std::size_t off, std::uint8_t v) { return Put(off, &v, 1); }
    Reply &U16(std::size_t off, std::uint16_t v) { return Put(off, &v, 2); }
    Reply &I16(std::size_t off, std::int16_t v) { return Put(off, &v, 2); }
    Reply &U32(std::size_t off, std::uint32_t v) { return Put(off, &v, 4); }
    Reply &Append(const void *data, std::size_t n) {
        const auto *p = static_cast<const std::uint8_t *>(data);
        bytes_.insert(bytes_.end(), p, p + n);
        return *this;
    }
    Reply &Append(const std::string &s) { return Append(s.data(), s.size()); }
    Reply &Rects(const std::vector<drm_clip_rect_t> &rects) {
        return Append(rects.data(), rects.size() * sizeof(drm_clip_rect_t));
    }
    // Force the length word (and the number of bytes sent with it).
    Reply &Length(std::uint32_t words) {
        length_ = words;
        forced_ = true;
        return *this;
    }
    std::vector<std::uint8_t> Bytes() const {
        std::vector<std::uint8_t> out = bytes_;
        std::uint32_t words = forced_ ? length_ : std::uint32_t((out.size() - 32 + 3) / 4);
        out.resize(32 + 4 * std::size_t{words}, 0);
        std::memcpy(out.data() + 4, &words, 4);
        return out;
    }

private:
    Reply &Put(std::size_t off, const void *v, std::size_t n) {
        if (bytes_.size() < off + n) bytes_.resize(off + n, 0);
        std::memcpy(bytes_.data() + off, v, n);
        return *this;
    }
    std::vector<std::uint8_t> bytes_;
    std::uint32_t length_ = 0;
    bool forced_ = false;
};

}  // namespace xct
