// Video memory of the software HAL: allocations in one 32-bit GPU address
// space, global names another party exports, per-process handles counted by
// imports, and the lock, unlock and release requests.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hal_state.h"

namespace orbemu {
namespace {

// The alignment must not be 0; unlike the surfaces' rounding there is no test for it, and the
// caller passes the page size.
std::size_t RoundUp(std::size_t v, std::size_t a) { return (v + a - 1) / a * a; }

// The memory behind a live global name, as this process knows it; null when
// the name is not mapped here.
std::shared_ptr<VideoMemory> LocalMemory(State &s, const NamedAllocation &named) {
    // The table holds weak references, so an entry may have expired. The id is compared as well
    // because a slot may by now stand for another allocation than the one mapped here.
    auto it = s.memories.find(named.slot);
    auto memory = it == s.memories.end() ? nullptr : it->second.lock();
    return memory && memory->id == named.id ? memory : nullptr;
}

std::shared_ptr<VideoMemory> LocalMemory(State &s, kwtUINT32 name) {
    auto named = LookupName(name);
    return named ? LocalMemory(s, *named) : nullptr;
}

// Map memory another process allocated: a primary mapping, the GPU's, at
// the allocation's GPU address.
std::shared_ptr<VideoMemory> MapForeign(State &s, const NamedAllocation &named, kwtUINT32 name) {
    // The object is filled as resources are obtained, so an early return lets ~VideoMemory give
    // back just what was taken.
    auto mem = std::make_shared<VideoMemory>();
    mem->fd = OpenAllocation(named);
    // A range already mapped at that GPU address would clash with this one, so the import fails.
    if (mem->fd < 0 || TranslateGpu(s, named.gpu, 1)) return nullptr;
    void *p = mmap(nullptr, named.size, PROT_READ | PROT_WRITE, MAP_SHARED, mem->fd, 0);
    if (p == MAP_FAILED) return nullptr;
    mem->primary = static_cast<std::uint8_t *>(p);
    mem->size = named.size;
    mem->gpu = named.gpu;
    mem->name = name;
    mem->id = named.id;
    // The slot is stored only once the hold is recorded; otherwise the destructor would remove a
    // hold that was not taken. The tables are filled last, when nothing can fail any more.
    if (!AddHolder(named.slot, named.id, mem->fd)) return nullptr;
    mem->slot = named.slot;
    s.gpuRanges[mem->gpu] = GpuRange{mem->size, mem->primary, true};
    s.cpuViews[reinterpret_cast<std::uintptr_t>(p)] = CpuView{mem->size, mem->gpu};
    s.memories[named.slot] = mem;
    return mem;
}

// The node field is wider than a handle. Upper bits that are set make it unknown, so 0x100000005
// is not taken for handle 5.
Handle *FindHandle(State &s, kwtUINT64 node) {
    auto it = s.handles.find(kwtUINT32(node));
    return (node >> 32) == 0 && it != s.handles.end() ? &it->second : nullptr;
}

// A handle's CPU view of its memory, between two inaccessible guard pages,
// so that a write past either end of a node faults at once, as it would
// run into other memory on the board.
void *MapGuarded(int fd, std::size_t size, int access) {
    // The whole area is reserved first and the memory then mapped over its middle, so no other
    // mapping can get into the guard pages. For 8192 bytes and 4096-byte pages that is 16384 bytes
    // with the view 4096 in.
    void *reserved = mmap(nullptr, size + 2 * kPageBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) return nullptr;
    auto *inside = static_cast<std::uint8_t *>(reserved) + kPageBytes;
    if (mmap(inside, size, access, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
        munmap(reserved, size + 2 * kPageBytes);
        return nullptr;
    }
    return inside;
}

// Takes the pointer MapGuarded returned and the same size, since the guard pages are found from
// them.
void UnmapGuarded(void *view, std::size_t size) {
    munmap(static_cast<std::uint8_t *>(view) - kPageBytes, size + 2 * kPageBytes);
}

// Reads the size from the handle's memory, so it must run before that reference is dropped.
// Clearing the pointer makes a second call harmless.
void DropHandleMapping(State &s, Handle &h) {
    if (!h.mapping) return;
    s.cpuViews.erase(reinterpret_cast<std::uintptr_t>(h.mapping));
    UnmapGuarded(h.mapping, h.memory->size);
    h.mapping = nullptr;
}

// The lock belongs to the memory as this process knows it, and does not nest: a second lock fails
// until an unlock. The caller gets the handle's guarded view, not the primary mapping, which is
// how readOnlyCpuViews takes effect.
kweSTATUS Lock(State &s, kwsHAL_INTERFACE &r) {
    if (auto f = Enter(s, Op::Lock)) return *f;
    Handle *h = FindHandle(s, r.u.LockVideoMemory.node);
    if (!h) return kwvSTATUS_INVALID_OBJECT;
    if (h->memory->locked) return kwvSTATUS_MEMORY_LOCKED;
    h->memory->locked = true;
    r.u.LockVideoMemory.address = h->memory->gpu;
    r.u.LockVideoMemory.memory = reinterpret_cast<std::uintptr_t>(h->mapping);
    return kwvSTATUS_OK;
}

kweSTATUS Unlock(State &s, kwsHAL_INTERFACE &r) {
    if (auto f = Enter(s, Op::Unlock)) return *f;
    Handle *h = FindHandle(s, r.u.UnlockVideoMemory.node);
    if (!h) return kwvSTATUS_INVALID_OBJECT;
    if (!h->memory->locked) return kwvSTATUS_MEMORY_UNLOCKED;
    // An asynchronous unlock may not take effect before the GPU is done with
    // the memory: it is answered as still pending, for an event to finish.
    if (r.u.UnlockVideoMemory.asynchroneous && s.settings.asyncUnlock) return kwvSTATUS_OK;
    h->memory->locked = false;
    // Both outcomes return OK, so this flag tells them apart: cleared means the unlock is done,
    // still set means it is pending and the memory stays locked.
    r.u.UnlockVideoMemory.asynchroneous = kwvFALSE;
    return kwvSTATUS_OK;
}

kweSTATUS Release(State &s, kwsHAL_INTERFACE &r) {
    if (auto f = Enter(s, Op::Release)) return *f;
    auto it = s.handles.find(r.u.ReleaseVideoMemory.node);
    if (it == s.handles.end()) return kwvSTATUS_INVALID_OBJECT;
    // Each import added one reference. At the last, the view goes first because it needs the
    // memory's size, then the memory, then the entry. The memory itself lives on while its
    // creator's name entry holds it.
    if (--it->second.refs == 0) {
        DropHandleMapping(s, it->second);
        Unref(s, it->second.memory);
        s.handles.erase(it);
    }
    return kwvSTATUS_OK;
}

}  // namespace

// Also runs for half-built objects, so each resource is tested first. It does not touch the GPU
// range and CPU view tables, which is why Unref clears those before the last reference goes.
VideoMemory::~VideoMemory() {
    if (primary) munmap(primary, size);
    if (slot) RemoveHolder(*slot, id);
    if (fd >= 0) close(fd);
}

namespace {

// A forked child holds, by the descriptors it inherited, all the memory its
// parent held.  The parent records that as fork returns, before it can let
// go of its own hold; the child says so again when it first runs (for a
// parent that could not tell its pid).  A hold the registry cannot record
// is said aloud: once the recorded holders let go, the range may go to
// other memory.
void HoldInheritedMemory(State &s, pid_t holder) {
    for (const auto &[slot, weak] : s.memories) {
        auto memory = weak.lock();
        if (!memory || AddHolder(slot, memory->id, memory->fd, holder)) continue;
        std::fprintf(stderr,
                     "software HAL: process %d holds video memory at GPU address 0x%08x (%zu bytes) that the "
                     "registry has no room to record\n",
                     int(holder), unsigned(memory->gpu), memory->size);
    }
}

// The children of the calling thread, as /proc lists them (none when it
// cannot tell).
std::vector<pid_t> ChildrenOfThisThread() {
    // The fork handlers run in the thread that called fork, so this thread's list is the one the
    // new child appears in.
    std::ifstream list("/proc/self/task/" + std::to_string(gettid()) + "/children");
    std::vector<pid_t> children;
    for (pid_t pid; list >> pid;) children.push_back(pid);
    return children;
}

std::vector<pid_t> childrenBeforeFork;  // under the state's mutex, across a fork

// The new child is whatever was not listed before the fork: with 100 and 101 before and 100, 101
// and 102 after, the hold is recorded for 102.
void HoldForNewChildren(State &s) {
    for (pid_t child : ChildrenOfThisThread())
        if (std::find(childrenBeforeFork.begin(), childrenBeforeFork.end(), child) == childrenBeforeFork.end())
            HoldInheritedMemory(s, child);
}

// Built once, on first use, so the fork handlers are registered once too. They take the mutex
// before the fork and release it on both sides; otherwise a child could inherit tables in
// mid-change and a mutex owned by a thread it does not have.
State &TheState() {
    static State *state = [] {
        auto *s = new State;  // lives as long as the process: memory may be held until the end
        pthread_atfork(
            [] {
                TheState().mu.lock();
                childrenBeforeFork = TheState().memories.empty() ? std::vector<pid_t>{} : ChildrenOfThisThread();
            },
            [] {
                if (!TheState().memories.empty()) HoldForNewChildren(TheState());
                TheState().mu.unlock();
            },
            [] {
                // Here getpid() is the child's own, so the hold is recorded under the new process.
                HoldInheritedMemory(TheState(), getpid());
                TheState().mu.unlock();
            });
        return s;
    }();
    return *state;
}

// Set up as the library is loaded, so that every process forked later
// holds what it inherits.
[[gnu::constructor]] void SetUpAtLoad() { TheState(); }

}  // namespace

Locked::Locked() : s(TheState()), lock(s.mu) {}

// Counts the call and, if a fault is queued for this operation, uses up one and returns it;
// nullopt means carry on. Failed calls are counted as well. A lock through kwoHAL_Call passes here
// twice, as Call and as Lock.
std::optional<kweSTATUS> Enter(State &s, Op op) {
    ++s.calls[std::size_t(op)];
    auto &pending = s.faults[std::size_t(op)];
    if (pending.empty()) return std::nullopt;
    kweSTATUS status = pending.front();
    pending.pop_front();
    return status;
}

std::shared_ptr<VideoMemory> AllocateVideoMemory(State &s, std::size_t bytes) {
    // Rounding up adds less than a page, so this limit keeps the rounded size within 32 bits.
    if (bytes == 0 || bytes > std::size_t(UINT32_MAX) - kPageBytes) return nullptr;
    std::size_t size = RoundUp(bytes, kPageBytes);
    auto mem = std::make_shared<VideoMemory>();
    mem->fd = memfd_create("orb-video-memory", MFD_CLOEXEC);
    // Extending the empty file is what makes the memory read as zeros. On failure, here and below,
    // ~VideoMemory closes and unregisters what was obtained.
    if (mem->fd < 0 || ftruncate(mem->fd, off_t(size)) != 0) return nullptr;
    mem->id = emushared::IdOf(mem->fd);
    // The registry chooses the GPU address and writes it to mem->gpu, so ranges agree between
    // processes.
    mem->slot = RegisterAllocation(s, mem->fd, size, &mem->gpu);
    if (!mem->slot) return nullptr;
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mem->fd, 0);
    if (p == MAP_FAILED) return nullptr;
    mem->primary = static_cast<std::uint8_t *>(p);
    mem->size = size;
    s.gpuRanges[mem->gpu] = GpuRange{size, mem->primary, true};
    s.cpuViews[reinterpret_cast<std::uintptr_t>(p)] = CpuView{size, mem->gpu};
    // The caller gets the owning reference; this table does not keep the memory alive.
    s.memories[*mem->slot] = mem;
    return mem;
}

// The owner of a memory's last reference gives back its GPU range.
void ReleaseGpuAddress(State &s, kwtUINT32 gpu) {
    auto it = s.gpuRanges.find(gpu);
    if (it == s.gpuRanges.end()) return;
    s.cpuViews.erase(reinterpret_cast<std::uintptr_t>(it->second.cpu));
    s.gpuRanges.erase(it);
}

// Drops one reference and, if it was the last, first clears the tables that point into the memory.
// The test relies on the count: a temporary copy held by the caller would make it 2 and leave the
// range behind.
void Unref(State &s, std::shared_ptr<VideoMemory> &memory) {
    if (memory && memory.use_count() == 1) {
        ReleaseGpuAddress(s, memory->gpu);
        if (memory->slot) s.memories.erase(*memory->slot);
    }
    memory.reset();
}

// Steps back from the first range above gpu to the one that could contain it. In a range of 0x2000
// bytes at 0x1000, 0x100 bytes at 0x1800 fit; at 0x2F80 the end is 0x2080 into the range, so the
// answer is null. A span across two adjacent ranges is refused too.
std::uint8_t *TranslateGpu(State &s, kwtUINT32 gpu, std::size_t bytes) {
    auto it = s.gpuRanges.upper_bound(gpu);
    if (it == s.gpuRanges.begin()) return nullptr;
    --it;
    std::uint64_t off = gpu - it->first;
    if (off + bytes > it->second.size) return nullptr;
    return it->second.cpu + off;
}

// One piece of GPU memory can have several CPU views, so the search goes by CPU address. For a
// view at 0x7000 of GPU address 0x1000, 0x7800 matches only 0x1800.
bool CpuMatchesGpu(State &s, const void *cpu, kwtUINT32 gpu) {
    auto addr = reinterpret_cast<std::uintptr_t>(cpu);
    auto it = s.cpuViews.upper_bound(addr);
    if (it == s.cpuViews.begin()) return false;
    --it;
    std::uintptr_t off = addr - it->first;
    return off < it->second.size && std::uint64_t(it->second.gpu) + off == gpu;
}

kweSTATUS Dispatch(State &s, kwsHAL_INTERFACE &record, bool) {
    switch (record.command) {
    case kwvHAL_LOCK_VIDEO_MEMORY: return Lock(s, record);
    case kwvHAL_UNLOCK_VIDEO_MEMORY: return Unlock(s, record);
    case kwvHAL_RELEASE_VIDEO_MEMORY: return Release(s, record);
    }
    return kwvSTATUS_NOT_SUPPORTED;
}

// Runs jobs in the order they were queued, so a release scheduled after a resolve happens after
// the copy. An event's status goes into the queued copy, and the caller's record does not change.
void RunQueue(State &s) {
    while (!s.queue.empty()) {
        GpuJob job = std::move(s.queue.front());
        s.queue.pop_front();
        if (auto *resolve = std::get_if<ResolveJob>(&job)) {
            ExecuteResolve(s, *resolve);
        } else {
            auto &event = std::get<kwsHAL_INTERFACE>(job);
            event.status = Dispatch(s, event, true);
        }
    }
}

// ---- emulator interface ----

Settings GetSettings() { return Locked()->settings; }
void SetSettings(const Settings &settings) { Locked()->settings = settings; }

void Reset() {
    Locked st;
    State &s = st.s;
    s.queue.clear();
    DropAllSurfaces(s);
    // Views are dropped while the handles still hold the memory whose size is needed to unmap
    // them.
    for (auto &[id, h] : s.handles) DropHandleMapping(s, h);
    s.handles.clear();
    s.names.clear();
    s.memories.clear();
    WipeRegistry();  // what other processes left behind too
    // Takes out what is left, including ranges added by MapGpuRange; that memory stays with its
    // owner.
    for (auto it = s.gpuRanges.begin(); it != s.gpuRanges.end();) {
        s.cpuViews.erase(reinterpret_cast<std::uintptr_t>(it->second.cpu));
        it = s.gpuRanges.erase(it);
    }
    s.cpuViews.clear();
    s.calls.fill(0);
    for (auto &f : s.faults) f.clear();
    s.settings = Settings{};
    s.gpuFaults = s.resolvesExecuted = 0;
}

std::uint64_t Calls(Op op) { return Locked()->calls[std::size_t(op)]; }

// Faults are added behind those already waiting for the operation, and used up one per call.
void FailNext(Op op, kweSTATUS status, int times) {
    Locked s;
    for (int i = 0; i < times; ++i) s->faults[std::size_t(op)].push_back(status);
}

kwtUINT32 CreateVideoMemory(std::size_t bytes) {
    Locked st;
    auto mem = AllocateVideoMemory(st.s, bytes);
    if (!mem) return 0;
    mem->name = NameAllocation(*mem->slot, mem->id);
    if (mem->name == 0) {
        Unref(st.s, mem);
        return 0;
    }
    // This entry is the creator's own reference, which keeps the memory alive with no handle open
    // until DestroyVideoMemory.
    st->names[mem->name] = mem;
    return mem->name;
}

void DestroyVideoMemory(kwtUINT32 name) {
    Locked st;
    // The reference taken here ends with this statement, as it must: held longer, it would keep
    // the Unref below from seeing the last one. Handles still open then report name 0.
    if (auto memory = LocalMemory(st.s, name)) memory->name = 0;
    Unname(name);
    auto it = st->names.find(name);
    if (it == st->names.end()) return;
    Unref(st.s, it->second);
    st->names.erase(it);
}

// This is the primary mapping, writable even under readOnlyCpuViews. The span does not keep the
// memory alive.
std::span<std::uint8_t> VideoMemoryBytes(kwtUINT32 name) {
    Locked st;
    auto memory = LocalMemory(st.s, name);
    if (!memory) return {};
    return {memory->primary, memory->size};
}

int VideoMemoryFd(kwtUINT32 name) {
    Locked st;
    auto memory = LocalMemory(st.s, name);
    return memory ? memory->fd : -1;
}

// Asks the registry alone, so the name need not be mapped in this process.
kwtUINT32 VideoMemoryGpuAddress(kwtUINT32 name) {
    auto named = LookupName(name);
    return named ? named->gpu : 0;
}

bool VideoMemoryLocked(kwtUINT32 name) {
    Locked st;
    auto memory = LocalMemory(st.s, name);
    return memory && memory->locked;
}

std::optional<NodeState> Node(kwtUINT32 handle) {
    Locked st;
    auto it = st->handles.find(handle);
    if (it == st->handles.end()) return std::nullopt;
    const Handle &h = it->second;
    return NodeState{h.memory->name, h.refs, h.memory->locked, h.mapping, h.memory->gpu};
}

std::size_t LiveHandles() { return Locked()->handles.size(); }

std::size_t LockedHandles() {
    Locked st;
    std::size_t n = 0;
    // An import reuses the handle a memory already has here, so a locked memory counts once.
    for (const auto &[id, h] : st->handles) n += h.memory->locked;
    return n;
}

bool MapGpuRange(kwtUINT32 gpu, void *cpu, std::size_t bytes) {
    Locked st;
    if (bytes == 0 || std::uint64_t(gpu) + bytes > 0x100000000ull) return false;
    // Ranges must not overlap, since TranslateGpu looks at one candidate only. With 0x1000 bytes
    // mapped at 0x1000, a request at 0x1800 is refused by the range before it, one from 0x0800 to
    // 0x1100 by the range after it, and one at 0x2000 is accepted.
    auto next = st->gpuRanges.lower_bound(gpu);
    if (next != st->gpuRanges.end() && next->first < gpu + bytes) return false;
    if (next != st->gpuRanges.begin()) {
        auto prev = std::prev(next);
        if (prev->first + std::uint64_t(prev->second.size) > gpu) return false;
    }
    st->gpuRanges[gpu] = GpuRange{bytes, static_cast<std::uint8_t *>(cpu), false};
    st->cpuViews[reinterpret_cast<std::uintptr_t>(cpu)] = CpuView{bytes, gpu};
    return true;
}

void UnmapGpuRange(kwtUINT32 gpu) {
    Locked st;
    auto it = st->gpuRanges.find(gpu);
    // Ranges of allocations are left alone; they go with their memory's last reference.
    if (it == st->gpuRanges.end() || it->second.owned) return;
    ReleaseGpuAddress(st.s, gpu);
}

// Adds no GPU range: it only lets CpuMatchesGpu accept another CPU address of that memory, as a
// surface's Logical for example.
void AddCpuView(void *cpu, std::size_t bytes, kwtUINT32 gpu) {
    Locked()->cpuViews[reinterpret_cast<std::uintptr_t>(cpu)] = CpuView{bytes, gpu};
}

void RemoveCpuView(void *cpu) { Locked()->cpuViews.erase(reinterpret_cast<std::uintptr_t>(cpu)); }

void *GpuToCpu(kwtUINT32 gpu, std::size_t bytes) {
    Locked st;
    return TranslateGpu(st.s, gpu, bytes);
}

std::size_t PendingGpuWork() { return Locked()->queue.size(); }
std::uint64_t GpuFaults() { return Locked()->gpuFaults; }
std::uint64_t ResolvesExecuted() { return Locked()->resolvesExecuted; }

}  // namespace orbemu

// ---- the HAL's C interface ----
using namespace orbemu;

extern "C" {

ORBEMU_API kweSTATUS kwoHAL_Call(kwoHAL, kwsHAL_INTERFACE *Interface) {
    Locked st;
    if (auto f = Enter(st.s, Op::Call)) return *f;
    if (!Interface) return kwvSTATUS_INVALID_ARGUMENT;
    Interface->status = Dispatch(st.s, *Interface, false);
    return Interface->status;
}

ORBEMU_API kweSTATUS kwoOS_DeviceControl(kwoOS, kwtUINT32 IoCtlCode, kwtPOINTER InputBuffer,
                                         kwtSIZE_T InputBufferSize, kwtPOINTER OutputBuffer,
                                         kwtSIZE_T OutputBufferSize) {
    Locked st;
    if (auto f = Enter(st.s, Op::DeviceControl)) return *f;
    if (IoCtlCode != kwvHAL_IOCTL_CODE) return kwvSTATUS_NOT_SUPPORTED;
    if (!InputBuffer || !OutputBuffer || InputBufferSize != sizeof(kwsHAL_INTERFACE) ||
        OutputBufferSize != sizeof(kwsHAL_INTERFACE))
        return kwvSTATUS_INVALID_ARGUMENT;
    // Works on a local copy, so input and output may be the same buffer. The return value says
    // only that the request was delivered; its own result is in record.status.
    kwsHAL_INTERFACE record;
    std::memcpy(&record, InputBuffer, sizeof record);
    record.status = Dispatch(st.s, record, false);
    std::memcpy(OutputBuffer, &record, sizeof record);
    return kwvSTATUS_OK;
}

ORBEMU_API kweSTATUS kwoHAL_ScheduleEvent(kwoHAL, kwsHAL_INTERFACE *Interface) {
    Locked st;
    if (auto f = Enter(st.s, Op::ScheduleEvent)) return *f;
    if (!Interface) return kwvSTATUS_INVALID_ARGUMENT;
    // The record is copied, so the caller may reuse or free it before the commit.
    st->queue.push_back(*Interface);
    return kwvSTATUS_OK;
}

ORBEMU_API kweSTATUS kwoHAL_Commit(kwoHAL, kwtBOOL) {
    Locked st;
    if (auto f = Enter(st.s, Op::Commit)) return *f;
    RunQueue(st.s);
    return kwvSTATUS_OK;
}

ORBEMU_API kweSTATUS kwoHAL_ImportVideoMemory(kwtUINT32 Name, kwtUINT32 *Node) {
    Locked st;
    State &s = st.s;
    if (!Node) return kwvSTATUS_INVALID_ARGUMENT;
    if (auto f = Enter(s, Op::Import)) {
        *Node = 0;
        return *f;
    }
    auto named = LookupName(Name);
    if (!named) {
        *Node = 0;
        return kwvSTATUS_NOT_FOUND;
    }
    auto mem = LocalMemory(s, *named);
    for (auto &[id, h] : s.handles) {
        if (mem && h.memory == mem) {
            // A memory has one handle per process: importing it again returns the same node and
            // needs one more release.
            ++h.refs;
            *Node = id;
            return kwvSTATUS_OK;
        }
    }
    // Memory created here, or still held here, is already mapped, and just needs a handle; a
    // second primary mapping is made for neither.
    if (!mem) mem = MapForeign(s, *named, Name);
    if (!mem) {
        *Node = 0;
        return kwvSTATUS_OUT_OF_RESOURCES;
    }
    int access = s.settings.readOnlyCpuViews ? PROT_READ : PROT_READ | PROT_WRITE;
    void *view = MapGuarded(mem->fd, mem->size, access);
    if (!view) {
        *Node = 0;
        return kwvSTATUS_OUT_OF_RESOURCES;
    }
    kwtUINT32 id = s.nextHandle++;
    s.handles[id] = Handle{mem, 1, static_cast<std::uint8_t *>(view)};
    // Registered so that a wrapper built on the pointer a lock returns passes the address check of
    // a resolve.
    s.cpuViews[reinterpret_cast<std::uintptr_t>(view)] = CpuView{mem->size, mem->gpu};
    *Node = id;
    return kwvSTATUS_OK;
}

}  // extern "C"
