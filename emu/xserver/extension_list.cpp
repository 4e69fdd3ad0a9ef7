/*
 * Adds the emulated extensions to Xvfb's ListExtensions reply. The names on offer are collected
 * first, as the request arrives, and merged once the reply comes, so a later change of
 * availability does not alter that answer.
 */
#include "extension_list.h"

#include <algorithm>

#include "x_protocol.h"

namespace emux {

std::vector<std::string> OfferedNames(ExtensionServer &extensions) {
    std::vector<std::string> names;
    for (Extension e : {Extension::Dri, Extension::Zelext})
        if (extensions.Offered(ExtensionName(e))) names.emplace_back(ExtensionName(e));
    return names;
}

std::vector<std::uint8_t> ListingAlso(const std::uint8_t *reply, std::size_t size, Wire wire,
                                      const std::vector<std::string> &names) {
    constexpr std::size_t kHeader = 32, kMaxNames = 255;
    std::vector<std::uint8_t> out(reply, reply + size);
    if (size < kHeader) return out;
    // Xvfb's names: a length byte, then the characters, one after another.
    std::vector<std::string> listed;
    std::size_t at = kHeader;
    for (unsigned i = 0; i < reply[1]; ++i) {
        // The first test must come first, as the second reads the length byte at `at`.
        if (at >= size || at + 1 + reply[at] > size) return out;
        listed.emplace_back(reinterpret_cast<const char *>(reply + at + 1), reply[at]);
        at += 1 + reply[at];
    }
    // Drops the padding, so that added names follow the last one directly.
    out.resize(at);
    for (const std::string &name : names) {
        if (listed.size() == kMaxNames) break;
        if (name.size() > 255 || std::find(listed.begin(), listed.end(), name) != listed.end()) continue;
        out.push_back(std::uint8_t(name.size()));
        out.insert(out.end(), name.begin(), name.end());
        listed.push_back(name);
    }
    out.resize(x::Pad4(out.size()));
    out[1] = std::uint8_t(listed.size());
    // The length counts four-byte units after the header: names ending at byte 45 are padded to
    // 48, giving 4.
    wire.Put32(&out[4], std::uint32_t((out.size() - kHeader) / 4));
    return out;
}

}  // namespace emux
