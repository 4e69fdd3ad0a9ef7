// Internal state of the software HAL: one process-wide record behind one
// mutex.  Video memory is shared memory (memfd), placed in one GPU address
// space and named for every process by the registry (memory_registry.cpp),
// so that any process can import a name another created and sees the same
// pixels.  Lock order: the record's mutex, then the registry's.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include <unistd.h>

#include "orb_emu.h"
#include "shared_memory.h"

namespace orbemu {

constexpr std::size_t kPageBytes = 4096;

// This process's part of one allocation of video memory: its descriptor of
// the memfd, its primary mapping and the allocation's place in the GPU
// address space and in the registry.  It holds the allocation in the
// registry from its creation to its destruction.
struct VideoMemory {
    int fd = -1;
    std::size_t size = 0;
    std::uint8_t *primary = nullptr;
    kwtUINT32 gpu = 0;
    kwtUINT32 name = 0;  // 0 once destroyed by its owner
    bool locked = false;
    std::optional<std::size_t> slot;  // in the registry
    emushared::FileId id;
    ~VideoMemory();
};

// This process's handle of an imported node.
struct Handle {
    std::shared_ptr<VideoMemory> memory;
    int refs = 0;
    std::uint8_t *mapping = nullptr;  // this process's own view
};

struct GpuRange {
    std::size_t size;
    std::uint8_t *cpu;
    bool owned;  // allocated by the HAL (else memory a caller registered)
};

struct CpuView {
    std::size_t size;
    kwtUINT32 gpu;
};

struct Surface {
    bool wrapper = false;
    kweSURF_TYPE type = kwvSURF_TYPE_UNKNOWN;
    kweSURF_FORMAT format = kwvSURF_UNKNOWN;
    kweORIENTATION orientation = kwvORIENTATION_TOP_BOTTOM;
    kwtUINT x = 0, y = 0, width = 0, height = 0;
    kwtUINT alignedWidth = 0, alignedHeight = 0;
    kwtUINT stride = 0;
    std::uint8_t *cpu = nullptr;
    kwtUINT32 gpu = 0;
    std::shared_ptr<VideoMemory> own;  // memory of a surface the HAL allocated
};

// A GPU copy as recorded in the command stream: addresses, not surfaces, so
// that a wrapper may be destroyed once its copy is queued.
struct ResolveJob {
    kwtUINT32 srcGpu, dstGpu;
    kwtUINT srcStride, dstStride;
    kweSURF_FORMAT srcFormat, dstFormat;
    bool flip;
    kwtUINT width, height;
};
using GpuJob = std::variant<ResolveJob, kwsHAL_INTERFACE>;

struct State {
    std::mutex mu;
    Settings settings;
    std::map<kwtUINT32, std::shared_ptr<VideoMemory>> names;  // created by this process
    std::map<std::size_t, std::weak_ptr<VideoMemory>> memories;  // all of this process's, by registry slot
    std::map<kwtUINT32, Handle> handles;
    std::map<kwtUINT32, GpuRange> gpuRanges;  // by start address
    std::map<std::uintptr_t, CpuView> cpuViews;  // by start address
    std::map<kwoSURF, std::unique_ptr<Surface>> surfaces;
    std::deque<GpuJob> queue;
    std::array<std::uint64_t, std::size_t(Op::Count_)> calls{};
    std::array<std::deque<kweSTATUS>, std::size_t(Op::Count_)> faults;
    kwtUINT32 nextHandle = 0x20001;
    // Surface handles are numbered, never given twice, a reset included: a
    // library that keeps a surface across a reset (the direct mode's
    // wrapper) finds its handle naming nothing, not some later surface.
    std::uintptr_t nextSurface = 0x10000;
    std::uint64_t gpuFaults = 0, resolvesExecuted = 0;
};

// The state, locked for the caller's scope.
struct Locked {
    State &s;
    std::unique_lock<std::mutex> lock;
    Locked();
    State *operator->() { return &s; }
};

// Count a call of `op` and return the injected failure for it, if any.
std::optional<kweSTATUS> Enter(State &s, Op op);

// The registry of every process's video memory.
// Place `bytes` of the memfd `fd` in the GPU address space, held by this
// process: its slot and GPU address, or nullopt when there is no room.
std::optional<std::size_t> RegisterAllocation(State &s, int fd, std::size_t bytes, kwtUINT32 *gpu);
// Give the allocation a fresh global name (0: it is gone).
kwtUINT32 NameAllocation(std::size_t slot, const emushared::FileId &id);
struct NamedAllocation {
    std::size_t slot;
    emushared::FileId id;
    kwtUINT32 gpu;
    std::size_t size;
};
std::optional<NamedAllocation> LookupName(kwtUINT32 name);
void Unname(kwtUINT32 name);  // no longer importable
// A new descriptor of the allocation's memfd, opened through a holder (-1:
// none left).
int OpenAllocation(const NamedAllocation &named);
// Process `pid` (this one, or a child just forked) holds it by `fd`.
bool AddHolder(std::size_t slot, const emushared::FileId &id, int fd, pid_t pid = getpid());
void RemoveHolder(std::size_t slot, const emushared::FileId &id);     // gone with the last holder
void WipeRegistry();

// Internals shared by the translation units (caller holds the lock).
std::shared_ptr<VideoMemory> AllocateVideoMemory(State &s, std::size_t bytes);
void ReleaseGpuAddress(State &s, kwtUINT32 gpu);
// Drop one reference; the last one gives the memory's GPU range back.
void Unref(State &s, std::shared_ptr<VideoMemory> &memory);
std::uint8_t *TranslateGpu(State &s, kwtUINT32 gpu, std::size_t bytes);
bool CpuMatchesGpu(State &s, const void *cpu, kwtUINT32 gpu);
kweSTATUS Dispatch(State &s, kwsHAL_INTERFACE &record, bool fromEvent);
void RunQueue(State &s);
void ExecuteResolve(State &s, const ResolveJob &job);
// `width` pixels of a row in `from` written as a row in `to`.
void ConvertRow(kweSURF_FORMAT from, kweSURF_FORMAT to, const std::uint8_t *src, std::uint8_t *dst, kwtUINT width);
void DropAllSurfaces(State &s);

}  // namespace orbemu
