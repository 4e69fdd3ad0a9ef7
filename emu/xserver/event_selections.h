// The events the clients of the emulated X server select on each window,
// as their requests set them.  Xvfb counts the driver's selections on its
// control connection too, in a GetWindowAttributes' all-event-masks and in
// the set-up's current-input-masks of each root; a driver inside an X
// server selects nothing, so the clients see only their own.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "wire.h"

namespace emux {

class EventSelections {
public:
    // A request of the connection's: CreateWindow and
    // ChangeWindowAttributes may set its event mask on a window.
    void Request(std::uint64_t connection, const std::vector<std::uint8_t> &request, Wire wire);
    // The connection closed: Xvfb forgets its selections.
    void Gone(std::uint64_t connection);
    // Xvfb's all-event-masks of `window` with only the events some client
    // selects on it.
    std::uint32_t AllEventMasks(std::uint32_t window, std::uint32_t xvfbs) const;
    // The same for each screen's current-input-masks in Xvfb's set-up
    // reply of `size` bytes (a failed set-up, or one cut short, is left).
    void SetUpReply(std::uint8_t *reply, std::size_t size, Wire wire) const;

private:
    std::map<std::uint32_t, std::map<std::uint64_t, std::uint32_t>> masks_;  // window, connection: mask
};

}  // namespace emux
