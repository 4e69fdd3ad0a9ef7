// Internal state of the software HAL: one process-wide record behind one
// mutex.  Video memory is shared memory (memfd), so that a forked test sees
// the same pixels.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "orb_emu.h"

namespace orbemu {

// One allocation of video memory: a memfd with its primary mapping and its
// place in the GPU address space.
struct VideoMemory {
    int fd = -1;
    std::size_t size = 0;
    std::uint8_t *primary = nullptr;
    kwtUINT32 gpu = 0;
    kwtUINT32 name = 0;  // 0 once destroyed by its owner
    bool locked = false;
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
    std::map<kwtUINT32, std::shared_ptr<VideoMemory>> names;
    std::map<kwtUINT32, Handle> handles;
    std::map<kwtUINT32, GpuRange> gpuRanges;  // by start address
    std::map<std::uintptr_t, CpuView> cpuViews;  // by start address
    std::map<kwoSURF, std::unique_ptr<Surface>> surfaces;
    std::deque<GpuJob> queue;
    std::array<std::uint64_t, std::size_t(Op::Count_)> calls{};
    std::array<std::deque<kweSTATUS>, std::size_t(Op::Count_)> faults;
    kwtUINT32 nextName = 0x10001, nextHandle = 0x20001;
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
void DropAllSurfaces(State &s);

}  // namespace orbemu
