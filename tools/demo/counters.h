// The emulated platform's counters that the demo reports per frame: X
// requests and round trips, kernel lock calls and GPU resolves.
#pragma once

#include <cstdint>

#include "emu_drm.h"
#include "emu_xserver.h"
#include "orb_emu.h"

namespace demo {

struct Counters {
    std::uint64_t requests = 0;   // X requests of every client, as the emulated server counts them
    std::uint64_t replies = 0;    // X round trips: replies the server sent
    std::uint64_t lockCalls = 0;  // drmGetLock + drmUnlock
    std::uint64_t resolves = 0;   // GPU resolves carried out
};

inline Counters ReadCounters(const emux::XServer &server) {
    const auto traffic = server.TrafficCounts();
    const emudrm::Counters drm = emudrm::Calls();
    return Counters{traffic.requests, traffic.replies, drm.getLock + drm.unlock, orbemu::ResolvesExecuted()};
}

}  // namespace demo
