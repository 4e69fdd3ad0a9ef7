// The emulated kernel DRM device.  The library built from emu/drm defines
// libdrm's drmOpen, drmClose, drmGetMagic, drmMap, drmUnmap, drmGetLock and
// drmUnlock; a program that links it before libdrm (or preloads it) talks to
// this device instead of a kernel driver.  The emulated X server sets the
// device up through this interface, and tests inspect it and inject faults.
//
// The device is one for all the processes of the emulated platform, as the
// kernel's is: its state lives in shared memory, set up as this library
// loads, which processes forked later inherit and which a program started
// by exec attaches to when its starter puts DeviceEnvironment() in its
// environment.
// Descriptors, mappings, counters and faults are per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#define EMUDRM_API __attribute__((visibility("default")))

namespace emudrm {

// Lock word bits, as the kernel keeps them.
constexpr std::uint32_t kLockHeld = 0x80000000u;
constexpr std::uint32_t kLockContended = 0x40000000u;
constexpr std::size_t kSharedAreaBytes = 8192;

// The environment variable through which a program started by exec finds
// the device, and this process's entry for it ("NAME=/proc/PID/fd/N"; valid
// while this process lives).
constexpr const char *kDeviceVariable = "ORB_EMU_DRM_DEVICE";
EMUDRM_API std::string DeviceEnvironment();

// Forget every map, open file, magic and lock grant and drop the shared
// area (for every process), and this process's counters and faults; close
// what this process opened for the device.  Only between tests.
EMUDRM_API void Reset();

// drmOpen(nullptr, busId) succeeds only for this bus id ("" : no device).
EMUDRM_API void SetBusId(const std::string &busId);
EMUDRM_API std::string BusId();

// Create the device's shared area (8192 zero-filled bytes of shared memory)
// under `handle`, replacing any earlier one; returns the creator's own view.
// The hardware lock word is its first 32-bit word.
EMUDRM_API void *CreateSharedArea(std::uint32_t handle);
EMUDRM_API void *SharedArea();  // this process's view (the creator's own in its process), or null
EMUDRM_API std::uint32_t SharedAreaHandle();

// Make `size` bytes of the file `fd` at `offset` mappable with drmMap under
// `handle`, from any process (the descriptor is duplicated; other processes
// reach the file through this one, which must live as long as the map).  When `gpu` is given the memory is
// GPU memory at that address: every mapping drmMap makes is announced to the
// software HAL as a CPU view of it.
EMUDRM_API bool AddMap(std::uint32_t handle, int fd, std::size_t offset, std::size_t size,
                       std::optional<std::uint32_t> gpu = std::nullopt);
EMUDRM_API void RemoveMap(std::uint32_t handle);

// Magic numbers: drmGetMagic hands out a fresh nonzero magic per open file
// (one per drmOpen; a forked child's inherited descriptor is its parent's
// file); the X server authenticates it, whichever process obtained it.
// False for a magic no open file obtained.  drmMap needs an authenticated
// file.
EMUDRM_API bool Authenticate(std::uint32_t magic);
EMUDRM_API bool IsAuthenticated(int fd);

// The hardware lock taken and given back by another party (the X server or
// another DRI client), with the kernel's semantics: blocks while held.  The
// device gives the lock back by itself when the party it granted it to has
// closed the file it took it through (drmClose, or any close) or has died;
// waiters notice within a fraction of a second.  TryTakeLock takes the lock
// only when it is free (or its holder gone), without waiting.
EMUDRM_API void TakeLock(std::uint32_t context);
EMUDRM_API bool TryTakeLock(std::uint32_t context);
EMUDRM_API void ReleaseLock(std::uint32_t context);
// The X server's own taking of the lock, which must not keep it from
// answering a client that holds the lock and waits for a reply, yet must
// come before any other party's: QueueForLock takes the lock when it is
// free (Turn::Held); when another party holds it, it marks the word
// contended, so that the holder's release goes through the device, and
// makes the caller the next holder, so that the release hands the word
// straight to `context` (context | held) instead of freeing it for whoever
// swaps first (Turn::Next).  It never waits; AwaitLock then waits until the
// lock has been handed over.  Turn::NotQueued: another party is the next
// holder already, or there is no lock (TakeLock instead).
enum class Turn { Held, Next, NotQueued };
EMUDRM_API Turn QueueForLock(std::uint32_t context);
EMUDRM_API void AwaitLock(std::uint32_t context);
// Whether a party waits as the next holder for `context` and has not been
// handed the lock yet.
EMUDRM_API bool WaitsAsNextHolder(std::uint32_t context);
// Who holds the hardware lock now: its context and the process the device
// granted the lock for that context to (0: not known); context 0 when the
// lock is free.  Never waits for the lock.
struct Holder {
    std::uint32_t context;
    int pid;
};
EMUDRM_API Holder LockHolder();
// Parties blocked in drmGetLock, TakeLock or AwaitLock, in every process;
// one killed while it waited no longer counts (nor makes a grant contended).
EMUDRM_API std::size_t LockWaiters();
// The X server destroyed `context`, as it tells the kernel: the device
// forgets whom it granted the lock for it (when the lock is given back, if
// it is held then).  The device keeps a grant for each context that took the
// lock and was neither destroyed nor had its file closed, as many as there
// are such contexts.
EMUDRM_API void DestroyContext(std::uint32_t context);

enum class Step { Open, Magic, MapSharedArea, MapOther, Count_ };
// The next `times` calls of `step` fail (drmOpen answers -1, the others a
// negative errno).  MapSharedArea and MapOther tell drmMap by the handle.
EMUDRM_API void FailNext(Step step, int times = 1);

struct Counters {
    std::uint64_t open, close, getMagic, map, unmap, getLock, unlock;
};
EMUDRM_API Counters Calls();               // of this process
EMUDRM_API std::size_t OpenDescriptors();  // files drmOpen opened in any process, still open there
EMUDRM_API std::size_t LiveMappings();     // made by drmMap in this process, not yet unmapped

}  // namespace emudrm
