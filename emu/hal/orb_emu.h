// Emulator-only interface of the software libORB: settings, memory owned by
// other parties of the emulated platform, test surfaces, counters and fault
// injection.  The backend never includes this; tests and the demo do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kw_hal.h"

#define ORBEMU_API __attribute__((visibility("default")))

namespace orbemu {

struct Settings {
    kweHARDWARE_TYPE hardwareType = kwvHARDWARE_3D;
    kwtUINT32 baseAddress = 0x10000000u;  // GPU address = physical - base (not VG)
    kwtUINT widthAlignment = 16;          // of surfaces the HAL allocates
    kwtUINT heightAlignment = 4;
    bool asyncUnlock = false;  // unlocks asked as asynchronous stay pending
    // Each handle an import makes from now on gets a read-only CPU mapping,
    // the one a lock hands out; the GPU (resolves at commit) and this
    // interface still write through the HAL's own mapping.  A CPU write into
    // node memory through a handed-out pointer then faults (SIGSEGV), which
    // proves a path moves no pixel with the CPU.  Decided at the import that
    // creates the handle: a handle keeps its mapping for its whole life,
    // further imports of the same name included.
    bool readOnlyCpuViews = false;
};
ORBEMU_API Settings GetSettings();
ORBEMU_API void SetSettings(const Settings &settings);

// Forget every node, surface, range, queued GPU job, fault and counter and
// restore the default settings; forget every process's video memory.  Only
// between tests.  No node or surface handle is given again: one a library
// still holds names nothing.
ORBEMU_API void Reset();

enum class Op {
    Call,
    DeviceControl,
    ScheduleEvent,
    Commit,
    Import,
    Lock,
    Unlock,
    Release,
    GetHardwareType,
    GetBaseAddress,
    ConstructWrapper,
    SetBuffer,
    SetWindow,
    SetOrientation,
    Destroy,
    GetAlignedSize,
    GetFormat,
    Resolve,
    ResolveRect,
    LoadLibrary,
    FreeLibrary,
    Count_
};
ORBEMU_API std::uint64_t Calls(Op op);
// The next `times` calls of `op` fail with `status` (an import also writes
// node 0; kwvSTATUS_MEMORY_LOCKED on Lock acts as a node already locked).
ORBEMU_API void FailNext(Op op, kweSTATUS status, int times = 1);

// ---- video memory of another party (the X server's driver) ----
// Video memory is one for all the processes of the emulated platform: one
// GPU address space, and global names any process can import, whichever
// process created them (processes forked after this library loaded share
// it, and a program started by exec when its starter puts
// MemoryEnvironment() in its environment).  An allocation is freed, its
// descriptors closed and its mappings gone in every process, once the
// creator has destroyed its name and the last handle of it is released.
constexpr const char *kMemoryVariable = "ORB_EMU_VIDEO_MEMORY";
ORBEMU_API std::string MemoryEnvironment();  // "NAME=/proc/PID/fd/N", valid while this process lives
// A zero-filled shared allocation with a global name any process can import.
ORBEMU_API kwtUINT32 CreateVideoMemory(std::size_t bytes);
// The name can no longer be imported; imported handles keep the memory.
ORBEMU_API void DestroyVideoMemory(kwtUINT32 name);
// This process's mapping of a live name it created or imported ({} else).
ORBEMU_API std::span<std::uint8_t> VideoMemoryBytes(kwtUINT32 name);
// This process's descriptor of that memory (-1 else), for another process
// to map it: the X server's drawing from it.  Owned by the HAL.
ORBEMU_API int VideoMemoryFd(kwtUINT32 name);
ORBEMU_API kwtUINT32 VideoMemoryGpuAddress(kwtUINT32 name);  // of any live name
ORBEMU_API bool VideoMemoryLocked(kwtUINT32 name);           // through a handle of this process

struct NodeState {
    kwtUINT32 name;
    int refs;
    bool locked;
    void *cpu;  // this process's mapping
    kwtUINT32 gpu;
};
// State of a node handle of this process; nullopt once fully released.
ORBEMU_API std::optional<NodeState> Node(kwtUINT32 handle);
ORBEMU_API std::size_t LiveHandles();
ORBEMU_API std::size_t LockedHandles();

// ---- the GPU address space ----
// Make memory the caller owns reachable by the GPU at `gpu` (for example the
// framebuffer), and tell the HAL that `cpu` is a process view of GPU memory.
ORBEMU_API bool MapGpuRange(kwtUINT32 gpu, void *cpu, std::size_t bytes);
ORBEMU_API void UnmapGpuRange(kwtUINT32 gpu);
ORBEMU_API void AddCpuView(void *cpu, std::size_t bytes, kwtUINT32 gpu);
ORBEMU_API void RemoveCpuView(void *cpu);
// The primary CPU address of [gpu, gpu + bytes), or null when not mapped.
ORBEMU_API void *GpuToCpu(kwtUINT32 gpu, std::size_t bytes);

// ---- surfaces with memory of their own (render and resolve targets) ----
ORBEMU_API kwoSURF CreateSurface(kweSURF_TYPE type, kweSURF_FORMAT format, kwtUINT width,
                                 kwtUINT height);
struct SurfaceInfo {
    bool wrapper;
    kweSURF_TYPE type;
    kweSURF_FORMAT format;
    kweORIENTATION orientation;
    kwtUINT x, y, width, height;  // window
    kwtUINT alignedWidth, alignedHeight;
    kwtUINT stride;
    void *cpu;
    kwtUINT32 gpu;
};
ORBEMU_API std::optional<SurfaceInfo> Describe(kwoSURF surface);
ORBEMU_API std::size_t LiveSurfaces();  // wrappers included
ORBEMU_API std::size_t LiveWrappers();
// Pixels of a surface's window as A8R8G8B8, read and written through its GPU
// address; false when that memory is not mapped.
ORBEMU_API bool FillSurface(kwoSURF surface, std::uint32_t argb);
ORBEMU_API bool WritePixel(kwoSURF surface, kwtUINT x, kwtUINT y, std::uint32_t argb);
ORBEMU_API std::optional<std::uint32_t> ReadPixel(kwoSURF surface, kwtUINT x, kwtUINT y);

// ---- the GPU ----
ORBEMU_API std::size_t PendingGpuWork();     // jobs queued since the last commit
ORBEMU_API std::uint64_t GpuFaults();        // jobs that met unmapped memory at execution
ORBEMU_API std::uint64_t ResolvesExecuted();

// ---- pixel formats ----
ORBEMU_API unsigned BytesPerPixel(kweSURF_FORMAT format);  // 0: unknown
ORBEMU_API std::uint32_t DecodePixel(kweSURF_FORMAT format, const std::uint8_t *pixel);
ORBEMU_API void EncodePixel(kweSURF_FORMAT format, std::uint32_t argb, std::uint8_t *pixel);

}  // namespace orbemu
