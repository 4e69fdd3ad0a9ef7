// Measuring one presentation path of the backend, in this process, and the
// peer, in a process of its own, on the same emulated X server.
#pragma once

#include <string>

#include "emu_xserver.h"
#include "figures.h"
#include "paths.h"

namespace bench {

// X traffic, frames per second and (with strace) system calls of the path
// in a window of width x height (the screen's size for full screen).
// Failures are reported in Figures::failure.
Figures MeasurePath(emux::XServer &server, const demo::PathInfo &path, int width, int height,
                    const RunLengths &lengths);

// The same of Mesa's EGL presenting a window of width x height at the
// screen's origin, driven by the program `peerProgram` (orb_peer_egl).
Figures MeasurePeer(emux::XServer &server, const std::string &peerProgram, int width, int height,
                    const RunLengths &lengths);

// Mesa's environment for the peer: its software rasteriser and the plain
// X11 path (PutImage), never DRI3 nor descriptors passed over X.
const std::vector<std::pair<std::string, std::string>> &PeerEnvironment();

}  // namespace bench
