// The video memory of every process of the emulated platform, in one
// region of shared memory: each allocation with its range of the one GPU
// address space, its global name and the processes holding it.  A process
// holds an allocation while it has it mapped, by a descriptor of the memfd
// that another process may open through /proc to import the memory; the
// range is given back when the last holder lets go (or has died).  An
// allocation has places for a few holders of its own; more (many forked
// children, many importers) take places from a pool all allocations share.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "hal_state.h"

namespace orbemu {
namespace {

constexpr unsigned kSlotBits = 11;
constexpr std::size_t kMaxAllocations = std::size_t(1) << kSlotBits, kMaxHolders = 8, kSpareHolders = 512;
constexpr kwtUINT32 kGpuHeapStart = 0x00100000u;
constexpr kwtUINT32 kGpuHeapEnd = 0x70000000u;
// A name is a count of names given, above the slot of its allocation, so
// that it is found at once and not soon given again.
constexpr kwtUINT32 kNameCounts = kwtUINT32(1) << (32 - kSlotBits);

struct Holder {
    pid_t pid;  // 0: free
    int fd;
};

// In use while size is not 0.
struct Allocation {
    emushared::FileId id;
    kwtUINT32 gpu, size;
    kwtUINT32 name;  // 0: none, or destroyed
    std::array<Holder, kMaxHolders> holders;
};

// A holder beyond its allocation's own places.
struct SpareHolder {
    std::uint32_t slot;
    emushared::FileId id;  // of the allocation
    Holder holder;         // pid 0: a free place
};

struct Registry {
    emushared::SharedMutex mu;
    kwtUINT32 namesGiven;
    std::array<Allocation, kMaxAllocations> allocations;
    std::array<SpareHolder, kSpareHolders> spare;
};

const emushared::Region &RegistryRegion() {
    static const emushared::Region region =
        emushared::OpenRegion(kMemoryVariable, "orb-video-memory-registry", sizeof(Registry), "video-memory registry");
    return region;
}

Registry &GetRegistry() {
    static Registry fallback{};  // without shared memory: this process's memory only
    static Registry *registry = RegistryRegion().base ? static_cast<Registry *>(RegistryRegion().base) : &fallback;
    return *registry;
}

// Set up as the library is loaded, so that every process forked later
// shares it, whether or not it used video memory before the fork.
[[gnu::constructor]] void SetUpAtLoad() { GetRegistry(); }

bool HolderLive(const Allocation &a, const Holder &h) { return h.pid && emushared::Holds(h.pid, h.fd, a.id); }

bool SpareOf(const Registry &r, const SpareHolder &spare, std::size_t slot) {
    return spare.holder.pid && spare.slot == slot && spare.id == r.allocations[slot].id;
}

// Calls `f` with each of the allocation's own places, and with each place
// of the pool that holds it.
template <class F>
void ForEachPlace(Registry &r, std::size_t slot, F f) {
    for (Holder &h : r.allocations[slot].holders) f(h);
    for (SpareHolder &spare : r.spare)
        if (SpareOf(r, spare, slot)) f(spare.holder);
}

// Drop the holders that no longer hold the memory, and the allocation with
// the last of them.
void Prune(Registry &r, std::size_t slot) {
    Allocation &a = r.allocations[slot];
    bool held = false;
    ForEachPlace(r, slot, [&](Holder &h) {
        if (h.pid && !HolderLive(a, h)) h = Holder{};
        held |= h.pid != 0;
    });
    if (held) return;
    for (SpareHolder &spare : r.spare)
        if (spare.slot == slot && spare.id == a.id) spare = SpareHolder{};
    a = Allocation{};
}

// A free place for another holder of the allocation in `slot`, or null.
Holder *FreePlace(Registry &r, std::size_t slot) {
    for (Holder &h : r.allocations[slot].holders)
        if (!h.pid) return &h;
    for (SpareHolder &spare : r.spare)
        if (!spare.holder.pid) {
            spare = SpareHolder{std::uint32_t(slot), r.allocations[slot].id, {}};
            return &spare.holder;
        }
    return nullptr;
}

// Free the places of holders that are gone: this allocation's, and the
// shared ones of every allocation.
void DropGoneHolders(Registry &r, std::size_t slot) {
    for (Holder &h : r.allocations[slot].holders)
        if (h.pid && !HolderLive(r.allocations[slot], h)) h = Holder{};
    for (SpareHolder &spare : r.spare)
        if (spare.holder.pid && (spare.slot >= kMaxAllocations || !HolderLive(r.allocations[spare.slot], spare.holder)))
            spare = SpareHolder{};
}

std::uint64_t RoundUp(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

// First fit in the GPU heap, between every process's allocations and the
// ranges this process mapped itself.
std::optional<kwtUINT32> FindGpuSpace(const State &s, const Registry &r, std::size_t bytes) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;
    for (const Allocation &a : r.allocations)
        if (a.size) taken.emplace_back(a.gpu, a.gpu + std::uint64_t(a.size));
    for (const auto &[start, range] : s.gpuRanges) taken.emplace_back(start, start + std::uint64_t(range.size));
    std::sort(taken.begin(), taken.end());
    std::uint64_t cursor = kGpuHeapStart;
    for (const auto &[start, end] : taken) {
        if (end <= cursor) continue;
        if (start >= cursor + bytes) break;
        cursor = RoundUp(end, kPageBytes);
    }
    if (cursor + bytes > kGpuHeapEnd) return std::nullopt;
    return kwtUINT32(cursor);
}

std::optional<std::size_t> Place(const State &s, Registry &r, int fd, std::size_t bytes) {
    auto free = std::find_if(r.allocations.begin(), r.allocations.end(), [](const Allocation &a) { return a.size == 0; });
    auto gpu = FindGpuSpace(s, r, bytes);
    if (free == r.allocations.end() || !gpu) return std::nullopt;
    *free = Allocation{emushared::IdOf(fd), *gpu, kwtUINT32(bytes), 0, {}};
    free->holders[0] = Holder{getpid(), fd};
    return std::size_t(free - r.allocations.begin());
}

Allocation *Find(Registry &r, std::size_t slot, const emushared::FileId &id) {
    if (slot >= kMaxAllocations || r.allocations[slot].size == 0 || r.allocations[slot].id != id) return nullptr;
    return &r.allocations[slot];
}

// The allocation named `name`, or null.
Allocation *Named(Registry &r, kwtUINT32 name) {
    Allocation &a = r.allocations[name & (kMaxAllocations - 1)];
    return name && a.size && a.name == name ? &a : nullptr;
}

}  // namespace

std::optional<std::size_t> RegisterAllocation(State &s, int fd, std::size_t bytes, kwtUINT32 *gpu) {
    if (bytes == 0 || bytes > kGpuHeapEnd - kGpuHeapStart) return std::nullopt;
    Registry &r = GetRegistry();
    std::lock_guard<emushared::SharedMutex> lock(r.mu);
    auto slot = Place(s, r, fd, bytes);
    if (!slot) {
        // Out of room: first forget what processes that died left behind.
        for (std::size_t i = 0; i < kMaxAllocations; ++i)
            if (r.allocations[i].size) Prune(r, i);
        slot = Place(s, r, fd, bytes);
    }
    if (slot) *gpu = r.allocations[*slot].gpu;
    return slot;
}

kwtUINT32 NameAllocation(std::size_t slot, const emushared::FileId &id) {
    Registry &r = GetRegistry();
    std::lock_guard<emushared::SharedMutex> lock(r.mu);
    Allocation *a = Find(r, slot, id);
    if (!a) return 0;
    r.namesGiven = r.namesGiven + 1 < kNameCounts ? r.namesGiven + 1 : 1;
    a->name = r.namesGiven << kSlotBits | kwtUINT32(slot);
    return a->name;
}

std::optional<NamedAllocation> LookupName(kwtUINT32 name) {
    Registry &r = GetRegistry();
    std::lock_guard<emushared::SharedMutex> lock(r.mu);
    const Allocation *a = Named(r, name);
    if (!a) return std::nullopt;
    return NamedAllocation{std::size_t(a - r.allocations.data()), a->id, a->gpu, a->size};
}

void Unname(kwtUINT32 name) {
    Registry &r = GetRegistry();
    std::lock_guard<emushared::SharedMutex> lock(r.mu);
    if (Allocation *a = Named(r, name)) a->name = 0;
}

int OpenAllocation(const NamedAllocation &named) {
    std::vector<Holder> holders;
    {
        Registry &r = GetRegistry();
        std::lock_guard<emushared::SharedMutex> lock(r.mu);
        if (!Find(r, named.slot, named.id)) return -1;
        ForEachPlace(r, named.slot, [&](const Holder &h) {
            if (h.pid) holders.push_back(h);
        });
    }
    for (const Holder &h : holders) {  // through /proc: outside the lock
        emushared::FileOf file(h.pid, h.fd, named.id);
        if (file.get() >= 0) return fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
    }
    return -1;
}

bool AddHolder(std::size_t slot, const emushared::FileId &id, int fd, pid_t pid) {
    Registry &r = GetRegistry();
    std::lock_guard<emushared::SharedMutex> lock(r.mu);
    if (!Find(r, slot, id)) return false;
    bool held = false;
    ForEachPlace(r, slot, [&](const Holder &h) { held |= h.pid == pid; });
    if (held) return true;
    for (int round = 0; round < 2; ++round) {
        if (Holder *place = FreePlace(r, slot)) {
            *place = Holder{pid, fd};
            return true;
        }
        DropGoneHolders(r, slot);
    }
    return false;
}

void RemoveHolder(std::size_t slot, const emushared::FileId &id) {
    Registry &r = GetRegistry();
    std::lock_guard<emushared::SharedMutex> lock(r.mu);
    if (!Find(r, slot, id)) return;
    ForEachPlace(r, slot, [&](Holder &h) {
        if (h.pid == getpid()) h = Holder{};
    });
    Prune(r, slot);
}

void WipeRegistry() {
    Registry &r = GetRegistry();
    std::lock_guard<emushared::SharedMutex> lock(r.mu);
    r.allocations.fill(Allocation{});
    r.spare.fill(SpareHolder{});
}

std::string MemoryEnvironment() {
    const emushared::Region &region = RegistryRegion();
    return region.base ? emushared::EnvironmentEntry(kMemoryVariable, region) : std::string();
}

}  // namespace orbemu
