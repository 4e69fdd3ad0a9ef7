// ListExtensions as the clients of the emulated X server see it: Xvfb's own
// extensions, then the emulated ones offered when the request came, which
// QueryExtension finds too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proxy.h"
#include "wire.h"

namespace emux {

constexpr std::uint8_t kListExtensions = 99;

// The names of the emulated extensions `extensions` offers now.
std::vector<std::string> OfferedNames(ExtensionServer &extensions);

// Xvfb's reply with `names` added after its own (a name it lists already is
// not listed twice; no more than the 255 names the count holds), its count
// and length set in the client's byte order.  A reply whose names overrun
// it comes back as it was.
std::vector<std::uint8_t> ListingAlso(const std::uint8_t *reply, std::size_t size, Wire wire,
                                      const std::vector<std::string> &names);

}  // namespace emux
