// What the reply fuzzer's calls share: reading the reply the server sent
// and the checks every call makes of what it handed back.
#pragma once

#include <X11/Xlib.h>
#include <drm.h>

#include <cstdint>
#include <cstring>

#include "fuzz_case.h"
#include "fuzz_check.h"
#include "wire_bytes.h"

namespace fuzzreply {

using xct::Get16;
using xct::Get32;

// ---- the reply the server sent: always 32 + 4 x length bytes ----

inline int I16(const Bytes &reply, std::size_t off) { return static_cast<std::int16_t>(Get16(reply, off)); }
inline std::uint32_t LengthWord(const Bytes &reply) { return Get32(reply, 4); }
inline std::uint64_t Pad4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// Bytes the length word gives beyond a fixed part of 32 + 4 x `extraWords`.
inline std::uint64_t DataBytes(const Bytes &reply, std::uint32_t extraWords) {
    const std::uint32_t words = LengthWord(reply);
    return words > extraWords ? 4 * std::uint64_t{words - extraWords} : 0;
}

// `n` bytes handed back at `p` are the reply's from `off` on.  memcmp reads
// every one of them, so ASan catches an array shorter than its count.
inline bool SameAsReply(const void *p, std::uint64_t n, const Bytes &reply, std::uint64_t off) {
    return off + n <= reply.size() && std::memcmp(p, reply.data() + off, n) == 0;
}

inline void Put32(Bytes &reply, std::size_t off, std::uint32_t v) { std::memcpy(reply.data() + off, &v, 4); }

// Lowers the count at `off` to the `unit`-byte items `room` bytes hold.
inline void FitCount(Bytes &reply, std::size_t off, std::uint64_t room, std::uint64_t unit) {
    if (Get32(reply, off) > room / unit) Put32(reply, off, static_cast<std::uint32_t>(room / unit));
}

// ---- checks shared by several calls ----

// A call that fails, on an X error or a reply it refuses, gives False and
// leaves every output as it was.
inline void ExpectFailed(Bool ok, bool untouched) {
    Expect(!ok, "an X error did not fail the call");
    Expect(untouched, "a failed call changed its outputs");
}

// A reply that holds all its counts say is taken.
inline void ExpectTakenWhenWhole(Bool ok, bool whole) {
    Expect(ok || !whole, "a reply that holds its data is refused");
}

// A string counted at `countOffset` and sent from byte 32: none for a
// length word of 0, else its bytes and a NUL.
inline bool StringFits(const Bytes &reply, std::size_t countOffset) {
    return LengthWord(reply) == 0 || Pad4(Get32(reply, countOffset)) <= DataBytes(reply, 0);
}
inline void ExpectString(const char *s, const Bytes &reply, std::size_t countOffset) {
    if (LengthWord(reply) == 0) return Expect(s == nullptr, "a reply of length 0 gives no string");
    const std::uint32_t n = Get32(reply, countOffset);
    Expect(s != nullptr, "a string the reply holds gives null");
    Expect(SameAsReply(s, n, reply, 32), "the string differs from the reply's");
    Expect(s[n] == '\0', "the string does not end in NUL");
}

// `count` rectangles sent from `off`: a null list for none.
inline void ExpectRects(const drm_clip_rect_t *rects, int n, std::uint32_t count, const Bytes &reply,
                 std::uint64_t off) {
    Expect(n >= 0 && static_cast<std::uint32_t>(n) == count, "the count differs from the reply's");
    if (count == 0) return Expect(rects == nullptr, "no rectangles give a list");
    Expect(rects != nullptr, "rectangles the reply holds give no list");
    Expect(SameAsReply(rects, 8 * std::uint64_t{count}, reply, off),
           "the rectangles differ from the reply's");
}

inline int Screen(const FuzzCase &c) { return static_cast<int>(c.arg1); }

}  // namespace fuzzreply
