// State of the emulated DRM device, shared by its translation units.
//
// The device proper (open files with their magics, the maps, the shared
// area, the hardware lock's grants, waiters and next holder) lives in one
// region of shared memory, so that every process of the emulated platform
// sees the same device: the region is set up as the library loads,
// processes forked later inherit it, and a program started by exec attaches
// to it when its environment names it (DeviceEnvironment).  Descriptors are
// per process, so a file is known by its identity (the memfd drmOpen
// created), which a forked child's inherited descriptor shares, and another
// process reaches a map's file through /proc.  What a process keeps for
// itself (counters, faults, the mappings it made, its view of the shared
// area) is local.
//
// Locking: the local mutex, then the device's shared mutex, for the length
// of one call; neither is held while a caller sleeps on the hardware lock,
// nor around calls into the software HAL.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>

// libdrm's prototypes: this library defines and exports them.
#pragma GCC visibility push(default)
#include <xf86drm.h>
#pragma GCC visibility pop

#include "emu_drm.h"
#include "shared_memory.h"

namespace emudrm::detail {

using emushared::FileId;

constexpr std::size_t kMaxFiles = 64, kMaxMaps = 32, kMaxWaiters = 64, kBusIdBytes = 64;
constexpr std::uint32_t kFirstGrants = 64;  // entries of a new grant table; it doubles when full

// One drmOpen: the file it created and the process that opened it as its
// descriptor `fd`.  Free while id.ino is 0.
struct OpenFile {
    FileId id;
    pid_t pid;
    int fd;
    std::uint32_t magic;  // 0: none asked for yet
    bool authenticated;
};

// Memory drmMap can map (the shared area, or a map the X server added): a
// file that process `pid` holds as its descriptor `fd`.
struct SharedMap {
    bool used;
    std::uint32_t handle;
    pid_t pid;
    int fd;
    FileId id;
    std::uint64_t offset, size;
    bool hasGpu;
    std::uint32_t gpu;
};

// Whom the device grants the hardware lock for a context: a file of a
// process (fd -1: a party without a file).  Recorded before the lock word is
// taken, so that a party that dies in the middle of taking it, or that took
// it later without asking the device (the word still naming its context),
// is known as its holder.  A grant goes with its file, or when the X server
// destroys its context (once the lock is given back, if it is held then).
struct LockGrant {
    std::uint32_t context;  // 0: a free entry
    pid_t pid;
    int fd;
    FileId id;
    bool destroyed;
};

// The party a release of the lock hands it to (QueueForLock), rather than
// freeing it.  Atomic, outside mu: the releaser reads it, and the party
// waits on `state`.
struct NextHolder {
    std::uint32_t tid;  // of the waiting thread; 0: nobody
    std::uint32_t context;
    std::uint32_t state;  // NextState
};
enum NextState : std::uint32_t { kNextFree, kNextWaiting, kNextHandedOver };

// The device, in shared memory.  A zero-filled region is a fresh device.
struct Device {
    emushared::SharedMutex mu;
    // The threads asleep on the hardware lock, 0 for a free place.  Atomic,
    // outside mu.
    std::array<std::uint32_t, kMaxWaiters> waiters;
    NextHolder next;
    std::uint32_t generation;   // changes with each shared area
    char busId[kBusIdBytes];
    std::uint32_t nextMagic;
    // The grants, one per context, in a file of their own that grows with
    // the contexts (its size in entries), made with the shared area by its
    // creator, who holds it as area.pid does the area.
    SharedMap grants;
    std::uint32_t grantEntries;
    SharedMap area;
    std::array<SharedMap, kMaxMaps> maps;
    std::array<OpenFile, kMaxFiles> files;
};

// A mapping drmMap made, by the address it handed out.
struct Mapping {
    void *base = nullptr;  // start of the reservation, its guard pages included
    std::size_t length = 0;
    std::size_t size = 0;  // as asked for
    bool announced = false;
    // The GPU memory at `gpu` this process knew only through this mapping,
    // which goes with it.
    bool gpuRange = false;
    std::uint32_t gpu = 0;
};

// What one process keeps for itself.
struct Local {
    std::mutex mu;
    Device *device = nullptr;
    emushared::Region region;
    Counters calls{};
    std::array<int, std::size_t(Step::Count_)> faults{};
    std::map<std::uintptr_t, Mapping> mappings;
    // This process's view of the shared area of generation areaGeneration:
    // the creator's own in the process that created it (and those forked
    // from it), mapped on first use elsewhere.
    std::uint8_t *areaView = nullptr;
    std::uint32_t areaGeneration = 0;
    // This process's view of the grant table, and which file and size it shows.
    LockGrant *grantsView = nullptr;
    std::uint32_t grantsViewEntries = 0;
    emushared::FileId grantsViewId;
};

Local &GetLocal();

// Both mutexes, for one call of the device.
class Guard {
public:
    Guard() : l(GetLocal()), d(*l.device), local_(l.mu), shared_(d.mu) {}
    Local &l;
    Device &d;

private:
    std::lock_guard<std::mutex> local_;
    std::lock_guard<emushared::SharedMutex> shared_;
};

// The open file `fd` of this process is, or null.  A file of this process
// that was closed behind the device's back is forgotten on the way.
OpenFile *FindFile(Guard &g, int fd);
// Whether the opener still has the file open.
bool Live(const OpenFile &f);
// Drop a file from the device, and with it a hold on the lock granted
// through it.  The caller closes the descriptor.
void ForgetFile(Guard &g, OpenFile &f);

// The grant table as this process sees it now (empty without a shared area).
std::span<LockGrant> Grants(Guard &g);
// A new table, replacing any earlier one, made by this process.
void CreateGrants(Guard &g);
// The holder recorded for `context`, or null.
LockGrant *GrantOf(Guard &g, std::uint32_t context);
// Records `grant` for its context, in a free entry, one whose party is gone
// or whose context was destroyed, or a new one of a table grown for it;
// false, nothing overwritten, only when the table cannot grow.  Holds g.
bool RecordGrant(Guard &g, const LockGrant &grant);
// Whether the party of `grant` no longer has its file (or, without one, no
// longer lives).
bool GrantGone(const LockGrant &grant);
// Gives the lock back for every context granted to the file `id`, and
// forgets those grants.  Holds g.
void ReleaseGrantsOf(Guard &g, const FileId &id);
// The X server destroyed `context`: its grant goes (once the lock is given
// back, when it is held).  Holds g.
void ForgetGrant(Guard &g, std::uint32_t context);

// This process's view of the shared area, or null without one; SetAreaView
// makes `view` (the creator's own, just made) that view.
std::uint8_t *AreaView(Guard &g);
void SetAreaView(Guard &g, std::uint8_t *view);
// This process's view of the hardware lock word (the shared area's first
// word), or null without a shared area.
std::uint32_t *LockWordAddress(Guard &g);

// Give the lock back for `context` when it holds it: the word goes to the
// next holder (QueueForLock) when one waits, else becomes 0; every waiter
// is woken.  False, word untouched, otherwise.
bool ReleaseWord(Device &d, std::uint32_t *word, std::uint32_t context);

// Count a call's fault: whether this call of `step` is to fail.
bool ConsumeFault(Local &l, Step step);

}  // namespace emudrm::detail
