// One input of the reply fuzzer: which client call to make with which
// arguments, and what the emulated X server answers its request with.
//
// Layout; bytes past the end of the input read as 0:
//   0      the call, an index into Calls() modulo their number
//   1      bits 0-1: the answer (Answer below); bit 2: a node name in the
//          reply (zelext DrawableInfo) is replaced by the name of the video
//          memory the fuzzer exported, so that importing it succeeds
//   2-5    the first argument: the screen
//   6-9    the second argument: the drawable, configuration or magic
//   10-11  the length word of Answer::ForcedLength; byte 10 is the error
//          code of Answer::Error
//   12...  the reply from its byte 8 on; bytes 0-7 are the reply header,
//          type 1, the sequence number (the server's) and the length word
// All multi-byte fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzreply {

using Bytes = std::vector<std::uint8_t>;

enum class Answer : std::uint8_t {
    LengthFromData,  // the length word covers the data given, counts as given
    ForcedLength,    // the length word as given; the data cut or zero-padded to it
    CountsFitted,    // length from the data, counts lowered to what it holds
    Error,           // an X error instead of a reply
};

struct FuzzCase {
    std::uint8_t call = 0;
    Answer answer = Answer::LengthFromData;
    bool exportedNode = false;
    std::uint32_t arg1 = 0, arg2 = 0;
    std::uint16_t length = 0;
    std::uint8_t errorCode = 0;
    Bytes body;  // the reply from byte 8 on
};

inline FuzzCase Decode(const std::uint8_t *data, std::size_t size) {
    auto byte = [&](std::size_t i) -> std::uint32_t { return i < size ? data[i] : 0; };
    auto word = [&](std::size_t i) { return byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 | byte(i + 3) << 24; };
    FuzzCase c;
    c.call = static_cast<std::uint8_t>(byte(0));
    c.answer = static_cast<Answer>(byte(1) & 3);
    c.exportedNode = (byte(1) & 4) != 0;
    c.arg1 = word(2);
    c.arg2 = word(6);
    c.length = static_cast<std::uint16_t>(byte(10) | byte(11) << 8);
    c.errorCode = static_cast<std::uint8_t>(byte(10));
    if (size > 12) c.body.assign(data + 12, data + size);
    return c;
}

}  // namespace fuzzreply
