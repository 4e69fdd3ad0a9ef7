// The emulated platform's counters that the demo reports per frame: X
// requests and round trips, kernel lock calls and GPU resolves.
#pragma once

#include <cstdint>

#include <X11/Xlib.h>

#include "emu_drm.h"
#include "emu_xserver.h"
#include "orb_emu.h"

namespace demo {

struct Counters {
    std::uint64_t requests = 0;   // X requests
    std::uint64_t replies = 0;    // X round trips: replies the server sent
    bool serverSide = false;      // requests and replies counted by the X server
    std::uint64_t lockCalls = 0;  // drmGetLock + drmUnlock
    std::uint64_t resolves = 0;   // GPU resolves carried out
};

namespace detail {
// The X traffic as the emulated server counts it; where it does not count
// yet, the requests this client numbered (and no replies).
template <class Server>
void Traffic(const Server &server, Display *dpy, Counters &c) {
    if constexpr (requires { server.TrafficCounts().requests + server.TrafficCounts().replies; }) {
        (void)dpy;
        const auto t = server.TrafficCounts();
        c.requests = std::uint64_t(t.requests);
        c.replies = std::uint64_t(t.replies);
        c.serverSide = true;
    } else {
        (void)server;
        c.requests = NextRequest(dpy) - 1;
    }
}
}  // namespace detail

inline Counters ReadCounters(const emux::XServer &server, Display *dpy) {
    Counters c;
    detail::Traffic(server, dpy, c);
    const emudrm::Counters drm = emudrm::Calls();
    c.lockCalls = drm.getLock + drm.unlock;
    c.resolves = orbemu::ResolvesExecuted();
    return c;
}

}  // namespace demo
