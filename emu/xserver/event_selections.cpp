/*
 * Remembers the event mask each client connection last set on a window and narrows Xvfb's reported
 * masks to those. Requests set or clear an entry, a closed connection loses all of its own, and
 * both reply paths go through the same intersection. The map has no lock, so calls must not
 * overlap.
 */
#include "event_selections.h"

#include <bit>

#include "x_protocol.h"

namespace emux {
namespace {

constexpr std::uint8_t kChangeWindowAttributes = 2;
constexpr std::uint32_t kEventMaskBit = 1u << 11;  // CWEventMask

}  // namespace

void EventSelections::Request(std::uint64_t connection, const std::vector<std::uint8_t> &request, Wire wire) {
    // Where the window and its value mask are; the values follow the mask.
    std::size_t maskAt;
    if (request[0] == x::kCreateWindow)
        maskAt = 28;
    else if (request[0] == kChangeWindowAttributes)
        maskAt = 8;
    else
        return;
    if (request.size() < maskAt + 4) return;
    const std::uint32_t valueMask = wire.U32(&request[maskAt]);
    if (!(valueMask & kEventMaskBit)) return;
    // Values are four bytes each, in the order of their mask bits, so the lower bits set give the
    // position: ChangeWindowAttributes with mask 0x802 has one before it, at 8 + 4 + 4 = 16.
    const std::size_t at = maskAt + 4 + 4 * std::size_t(std::popcount(valueMask & (kEventMaskBit - 1)));
    if (request.size() < at + 4) return;
    const std::uint32_t window = wire.U32(&request[4]), mask = wire.U32(&request[at]);
    if (mask) {
        masks_[window][connection] = mask;
        return;
    }
    // A zero mask ends the selection; windows without selections leave the map.
    auto found = masks_.find(window);
    if (found == masks_.end()) return;
    found->second.erase(connection);
    if (found->second.empty()) masks_.erase(found);
}

void EventSelections::Gone(std::uint64_t connection) {
    for (auto it = masks_.begin(); it != masks_.end();) {
        it->second.erase(connection);
        it = it->second.empty() ? masks_.erase(it) : std::next(it);
    }
}

std::uint32_t EventSelections::AllEventMasks(std::uint32_t window, std::uint32_t xvfbs) const {
    std::uint32_t selected = 0;
    if (auto found = masks_.find(window); found != masks_.end())
        for (const auto &[connection, mask] : found->second) selected |= mask;
    return xvfbs & selected;
}

void EventSelections::SetUpReply(std::uint8_t *reply, std::size_t size, Wire wire) const {
    constexpr std::size_t kFixed = 40, kFormat = 8, kScreen = 40, kDepth = 8, kVisual = 24, kInputMasks = 16;
    if (size < kFixed || reply[0] != 1) return;
    // The screens follow the padded vendor string and the formats: 20 vendor bytes and 7 formats
    // put the first at 40 + 20 + 56 = 116.
    std::size_t at = kFixed + x::Pad4(wire.U16(reply + 24)) + kFormat * reply[29];
    for (unsigned screen = 0; screen < reply[28] && at + kScreen <= size; ++screen) {
        std::uint8_t *s = reply + at;
        wire.Put32(s + kInputMasks, AllEventMasks(wire.U32(s), wire.U32(s + kInputMasks)));
        at += kScreen;
        // Here `at` is past the screen while `s` still points to it; a depth with 2 visuals takes
        // 8 + 48 bytes.
        for (unsigned depth = 0; depth < s[39] && at + kDepth <= size; ++depth)
            at += kDepth + kVisual * std::size_t(wire.U16(reply + at + 2));
    }
}

}  // namespace emux
