// The multi-process soak: client processes presenting without pause
// through every route at once, while a second X client moves, resizes,
// restacks, maps and unmaps their windows and clients are killed at random
// mid-frame and started again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "emu_xserver.h"

namespace reliability {

struct ProcessSoakResult {
    bool ok = true;
    std::string failure;
    std::uint64_t frames = 0;  // presented by the clients that ended cleanly
    int kills = 0, killedHolding = 0, checkpoints = 0, framesChecked = 0, changes = 0;
    std::string figures;  // per client, and this process's
};

struct ProcessSoakOptions {
    double seconds = 30;  // the whole run's, its clients' start and teardown included
    std::uint64_t seed = 1;
    std::string client;    // the soak client program
    std::string emulator;  // what runs it (the cross build's emulator), or empty
    // Asked between the soak's steps with the figures so far: false ends it
    // early, still with its last checkpoint, the clients' teardown and the
    // checks that everything was given back.  Empty: it runs `seconds`.
    std::function<bool(const ProcessSoakResult &)> goOn;
};

// `server` is fresh or reset and has an 800x600 screen.
ProcessSoakResult RunProcessSoak(emux::XServer &server, const ProcessSoakOptions &options);

}  // namespace reliability
