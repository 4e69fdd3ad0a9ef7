// State of the emulated DRM device, shared by its translation units.  One
// mutex guards all bookkeeping; it is never held while a caller sleeps on
// the hardware lock.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// libdrm's prototypes: this library defines and exports them.
#pragma GCC visibility push(default)
#include <xf86drm.h>
#pragma GCC visibility pop

#include "emu_drm.h"

namespace emudrm::detail {

// A descriptor drmOpen handed out.  The file's identity is kept so that a
// number the program closed behind the device's back and got again for
// another file is not taken for the device.
struct Descriptor {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint32_t magic = 0;  // 0: none asked for yet
    bool authenticated = false;
};

// Memory drmMap can map: the shared area or a map added by the X server.
struct Map {
    int fd = -1;  // the device's own descriptor of the file
    std::size_t offset = 0;
    std::size_t size = 0;
    std::optional<std::uint32_t> gpu;
};

// A mapping drmMap made, by the address it handed out.
struct Mapping {
    void *base = nullptr;  // start of the reservation, its guard pages included
    std::size_t length = 0;
    std::size_t size = 0;  // as asked for
    bool announced = false;
};

// The part of the device that lives outside any one process: the count of
// parties waiting for the hardware lock, in shared memory so that processes
// forked from the one that set the device up see the same count.
struct SharedPage {
    std::uint32_t lockWaiters;
};

struct State {
    std::mutex mu;
    std::string busId;
    std::map<int, Descriptor> descriptors;
    std::uint32_t nextMagic = 1;
    std::map<std::uint32_t, Map> maps;
    std::optional<Map> sharedArea;
    std::uint32_t sharedAreaHandle = 0;
    std::uint8_t *sharedAreaView = nullptr;  // the creator's
    std::map<std::uintptr_t, Mapping> mappings;
    // The descriptor drmGetLock last granted the lock to, and with which
    // context; closing it gives the lock back if it still holds it.
    std::optional<std::pair<int, std::uint32_t>> lockOwner;
    Counters calls{};
    std::array<int, std::size_t(Step::Count_)> faults{};
    SharedPage *shared = nullptr;
};

State &GetState();

// The open device descriptor `fd`, or null.  A stale entry is forgotten.
Descriptor *FindDescriptor(State &s, int fd);
// Drop `fd` from the device: its magic, its authentication and a lock it
// was granted.  The caller closes the file.  Holds s.mu.
void ForgetDescriptor(State &s, int fd);

// The hardware lock word in the creator's view of the shared area, or null
// without a shared area.  Holds s.mu.
std::uint32_t *LockWordAddress(State &s);

// Give the lock back for `context` when it holds it: the word becomes 0 and
// every waiter is woken.  False, word untouched, otherwise.
bool ReleaseWord(std::uint32_t *word, std::uint32_t context);

}  // namespace emudrm::detail
