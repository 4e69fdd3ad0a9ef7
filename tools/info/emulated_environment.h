// The environment of a program started by exec on this process's emulated
// platform: the display to connect to, the DRM device and the video memory
// it joins, and libdrm's calls sent to the emulated device by preloading
// it, so that a program built for a board (which links nothing of the
// emulated platform) runs here unchanged.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "emu_drm.h"
#include "orb_emu.h"

namespace orbinfo {

struct EmulatedProgram {
    std::string display;                  // DISPLAY
    std::vector<std::string> preload;     // libraries preloaded, the emulated DRM device first
    std::vector<std::string> libraryPath; // folders searched before any the environment names
    bool underEmulator = false;           // started by qemu-arm (a cross build's tests)
};

inline std::string Joined(const std::vector<std::string> &items, const std::string &existing) {
    std::string out;
    for (const std::string &item : items) out += (out.empty() ? "" : ":") + item;
    if (!existing.empty()) out += (out.empty() ? "" : ":") + existing;
    return out;
}

// Entries for the program's environment ("NAME=value"), to be put before
// this process's own.
inline std::vector<std::string> EmulatedEnvironment(const EmulatedProgram &p) {
    const char *path = std::getenv("LD_LIBRARY_PATH");
    const char *preloaded = std::getenv("LD_PRELOAD");
    const std::string loader = "LD_PRELOAD=" + Joined(p.preload, preloaded ? preloaded : "");
    const std::string search = "LD_LIBRARY_PATH=" + Joined(p.libraryPath, path ? path : "");
    std::vector<std::string> env = {"DISPLAY=" + p.display, emudrm::DeviceEnvironment(), orbemu::MemoryEnvironment()};
    // qemu-arm hands these to the program alone: its own loader would try
    // to preload the program's libraries into itself.
    if (p.underEmulator) {
        env.push_back("QEMU_SET_ENV=" + loader + "," + search);
    } else {
        env.push_back(loader);
        env.push_back(search);
    }
#if defined(__SANITIZE_ADDRESS__)
    // A preloaded library comes before the sanitizer's runtime in the load
    // order, which the runtime otherwise refuses.
    const char *asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
#endif
    return env;
}

}  // namespace orbinfo
