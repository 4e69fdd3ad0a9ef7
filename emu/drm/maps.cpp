// Maps of the emulated DRM device: the shared area and the X server's maps
// (its framebuffer), which a client mmaps through an authenticated file as
// shared memory, from whichever process it runs in.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "device_state.h"
#include "orb_emu.h"

namespace emudrm::detail {
namespace {

std::size_t PageSize() {
    static const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    return page;
}

// The map under `handle` and whether it is the shared area.
const SharedMap *FindMap(const Device &d, std::uint32_t handle, bool *sharedArea) {
    *sharedArea = d.area.used && handle == d.area.handle;
    if (*sharedArea) return &d.area;
    for (const SharedMap &m : d.maps)
        if (m.used && m.handle == handle) return &m;
    return nullptr;
}

// Forget a map; the process that added it closes its descriptor.
void DropMap(SharedMap &m) {
    if (m.used && m.pid == getpid()) close(m.fd);
    m = SharedMap{};
}

SharedMap Describe(std::uint32_t handle, int fd, std::size_t offset, std::size_t size,
                   std::optional<std::uint32_t> gpu) {
    return SharedMap{true, handle, getpid(), fd, emushared::IdOf(fd), offset, size, gpu.has_value(),
                     gpu.value_or(0)};
}

// Map `size` bytes of `map` between two inaccessible guard pages, so that a
// client writing or reading past either end faults at once.  The address
// handed out, or a negative errno.
int MapGuarded(Guard &g, const SharedMap &map, std::size_t size, void **user) {
    emushared::FileOf file(map.pid, map.fd, map.id);
    if (file.get() < 0) return -ENODEV;  // whoever added the map is gone
    const std::size_t page = PageSize(), skew = map.offset % page, length = skew + size;
    const std::size_t reserved = (length + page - 1) / page * page + 2 * page;
    void *guarded = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (guarded == MAP_FAILED) return -errno;
    void *base = mmap(static_cast<std::uint8_t *>(guarded) + page, length, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_FIXED, file.get(), off_t(map.offset - skew));
    if (base == MAP_FAILED) {
        int error = errno;
        munmap(guarded, reserved);
        return -error;
    }
    *user = static_cast<std::uint8_t *>(base) + skew;
    g.l.mappings[reinterpret_cast<std::uintptr_t>(*user)] = Mapping{guarded, reserved, size, map.hasGpu};
    return 0;
}

}  // namespace
}  // namespace emudrm::detail

using namespace emudrm::detail;
using emudrm::Step;

extern "C" {

EMUDRM_API int drmMap(int fd, drm_handle_t handle, drmSize size, drmAddressPtr address) {
    void *user = nullptr;
    std::uint32_t gpu = 0;
    {
        Guard g;
        ++g.l.calls.map;
        bool sharedArea = false;
        const SharedMap *map = FindMap(g.d, std::uint32_t(handle), &sharedArea);
        if (ConsumeFault(g.l, sharedArea ? Step::MapSharedArea : Step::MapOther)) return -ENOMEM;
        OpenFile *f = FindFile(g, fd);
        if (!f) return -EBADF;
        if (!f->authenticated) return -EACCES;
        if (!address || !map || handle != drm_handle_t(map->handle) || size == 0 || size > map->size) return -EINVAL;
        if (int r = MapGuarded(g, *map, size, &user)) return r;
        if (!map->hasGpu) {
            *address = user;
            return 0;
        }
        gpu = map->gpu;
    }
    // Outside the device's locks: the HAL has locks of its own.  A process
    // that knows no GPU memory at the address (any but the one that added
    // the map) reaches it through this mapping, as the GPU reaches the same
    // memory whichever process maps it; one that does learns of one more
    // view of it.
    const bool ranged = orbemu::MapGpuRange(gpu, user, size);
    if (!ranged) orbemu::AddCpuView(user, size, gpu);
    {
        Guard g;
        auto it = g.l.mappings.find(reinterpret_cast<std::uintptr_t>(user));
        if (it != g.l.mappings.end()) it->second.gpuRange = ranged, it->second.gpu = gpu;
    }
    *address = user;
    return 0;
}

EMUDRM_API int drmUnmap(drmAddress address, drmSize size) {
    bool announced = false, gpuRange = false;
    std::uint32_t gpu = 0;
    {
        Guard g;
        ++g.l.calls.unmap;
        auto it = g.l.mappings.find(reinterpret_cast<std::uintptr_t>(address));
        if (it == g.l.mappings.end() || it->second.size != size) return -EINVAL;
        announced = it->second.announced;
        gpuRange = it->second.gpuRange, gpu = it->second.gpu;
        munmap(it->second.base, it->second.length);
        g.l.mappings.erase(it);
    }
    if (!gpuRange) {
        if (announced) orbemu::RemoveCpuView(address);
        return 0;
    }
    orbemu::UnmapGpuRange(gpu);
    // Another mapping of the same memory in this process (a second display)
    // keeps the GPU's way to it.
    void *other = nullptr;
    std::size_t otherSize = 0;
    {
        Guard g;
        for (auto &[at, m] : g.l.mappings)
            if (m.announced && !m.gpuRange && m.gpu == gpu) {
                m.gpuRange = true;
                other = reinterpret_cast<void *>(at), otherSize = m.size;
                break;
            }
    }
    if (other) {
        orbemu::RemoveCpuView(other);
        orbemu::MapGpuRange(gpu, other, otherSize);
    }
    return 0;
}

}  // extern "C"

namespace emudrm {

void *CreateSharedArea(std::uint32_t handle) {
    int fd = memfd_create("orb-drm-shared-area", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    void *view = MAP_FAILED;
    if (ftruncate(fd, off_t(kSharedAreaBytes)) == 0)
        view = mmap(nullptr, kSharedAreaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    Guard g;
    DropMap(g.d.area);
    // The area takes the handle over from a map added under it.
    for (SharedMap &m : g.d.maps)
        if (m.used && m.handle == handle) DropMap(m);
    g.d.area = Describe(handle, fd, 0, kSharedAreaBytes, std::nullopt);
    CreateGrants(g);
    ++g.d.generation;
    SetAreaView(g, static_cast<std::uint8_t *>(view));
    return view;
}

void *SharedArea() {
    Guard g;
    return AreaView(g);
}

std::uint32_t SharedAreaHandle() {
    Guard g;
    return g.d.area.used ? g.d.area.handle : 0;
}

bool AddMap(std::uint32_t handle, int fd, std::size_t offset, std::size_t size, std::optional<std::uint32_t> gpu) {
    Guard g;
    bool sharedArea = false;
    if (size == 0 || FindMap(g.d, handle, &sharedArea)) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    // Pages past the end of a file cannot be touched through a mapping.
    if (S_ISREG(st.st_mode) && std::uint64_t(st.st_size) < std::uint64_t(offset) + size) return false;
    for (SharedMap &m : g.d.maps) {
        if (m.used) continue;
        int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return false;
        m = Describe(handle, own, offset, size, gpu);
        return true;
    }
    return false;
}

void RemoveMap(std::uint32_t handle) {
    Guard g;
    for (SharedMap &m : g.d.maps)
        if (m.used && m.handle == handle) DropMap(m);  // mappings already made stay
}

}  // namespace emudrm
