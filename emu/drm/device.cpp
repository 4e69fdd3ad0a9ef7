// The emulated DRM device: descriptors opened by bus id, magic numbers the
// X server authenticates, and the maps a client mmaps through its
// descriptor (the shared area and the X server's framebuffer), as the
// kernel's legacy DRM device keeps them.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "device_state.h"
#include "orb_emu.h"

namespace emudrm::detail {
namespace {

std::size_t PageSize() {
    static const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    return page;
}

// Anonymous shared memory stays common to a process and the children it forks, so all of them see
// the same waiter count. A plain static would be copied at the fork.
SharedPage *CreateSharedPage() {
    void *p = mmap(nullptr, PageSize(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) return static_cast<SharedPage *>(p);
    static SharedPage fallback{};  // waiters of this process only
    return &fallback;
}

// Descriptor numbers are reused after a close, so the number alone proves nothing. Device and
// inode, noted when the descriptor was opened, tell whether it is still the same file.
bool SameFile(int fd, const Descriptor &d) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_dev == d.dev && st.st_ino == d.ino;
}

// Each call that meets a pending fault uses one up: with 2 pending, two calls fail and the third
// goes through. The caller must hold the state's mutex.
bool ConsumeFault(State &s, Step step) {
    int &pending = s.faults[std::size_t(step)];
    if (pending == 0) return false;
    --pending;
    return true;
}

// The map under `handle` and whether it is the shared area's.
const Map *FindMap(State &s, std::uint32_t handle, bool *sharedArea) {
    *sharedArea = s.sharedArea && handle == s.sharedAreaHandle;
    if (*sharedArea) return &*s.sharedArea;
    auto it = s.maps.find(handle);
    return it == s.maps.end() ? nullptr : &it->second;
}

// The view is withdrawn before the memory goes away. The base is the start of the whole
// reservation, so the guard pages are released too. The caller erases the entry from the map.
void Unmap(std::map<std::uintptr_t, Mapping>::iterator it) {
    if (it->second.announced) orbemu::RemoveCpuView(reinterpret_cast<void *>(it->first));
    munmap(it->second.base, it->second.length);
}

// Mappings that clients made of the area are not touched here; they last until drmUnmap or Reset.
void DropSharedArea(State &s) {
    if (s.sharedAreaView) munmap(s.sharedAreaView, kSharedAreaBytes);
    if (s.sharedArea) close(s.sharedArea->fd);
    s.sharedArea.reset();
    s.sharedAreaView = nullptr;
    s.sharedAreaHandle = 0;
    s.lockOwner.reset();
}

}  // namespace

// The static is initialised once even if several threads arrive together, so the fork handlers are
// registered once as well. The helpers that take a State do not lock; their callers hold its
// mutex.
State &GetState() {
    static State *state = [] {
        auto *s = new State;  // lives as long as the process: descriptors may outlast main
        s->shared = CreateSharedPage();
        // A process forked while another thread was in the device gets a
        // usable mutex.
        pthread_atfork([] { GetState().mu.lock(); }, [] { GetState().mu.unlock(); },
                       [] { GetState().mu.unlock(); });
        return s;
    }();
    return *state;
}

// This lookup can erase the entry it was asked for, so it must not be called while iterating over
// the descriptors.
Descriptor *FindDescriptor(State &s, int fd) {
    auto it = s.descriptors.find(fd);
    if (it == s.descriptors.end()) return nullptr;
    if (SameFile(fd, it->second)) return &it->second;
    // Closed without drmClose: the file is gone, and so is its hold on the lock.
    ForgetDescriptor(s, fd);
    return nullptr;
}

// Does not close the descriptor. If it held the lock, the lock word is released before the owner
// is cleared, since the owner record supplies the value needed for that.
void ForgetDescriptor(State &s, int fd) {
    s.descriptors.erase(fd);
    if (s.lockOwner && s.lockOwner->first == fd) {
        if (std::uint32_t *word = LockWordAddress(s)) ReleaseWord(word, s.lockOwner->second);
        s.lockOwner.reset();
    }
}

}  // namespace emudrm::detail

using namespace emudrm::detail;
using emudrm::Step;

extern "C" {

// The call is counted before any check, so failed opens count too. Opening fails until a bus id
// has been set.
EMUDRM_API int drmOpen(const char *, const char *busid) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    ++s.calls.open;
    if (ConsumeFault(s, Step::Open)) return -1;
    if (!busid || s.busId.empty() || s.busId != busid) return -1;
    // A memory file gives the client a real descriptor with an inode of its own, which later
    // checks rely on.
    int fd = memfd_create("orb-drm-device", MFD_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    s.descriptors[fd] = Descriptor{st.st_dev, st.st_ino, 0, false};
    return fd;
}

EMUDRM_API int drmClose(int fd) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    ++s.calls.close;
    // Checked first, so that a number which by now belongs to another file is not closed.
    if (!FindDescriptor(s, fd)) return -EBADF;
    ForgetDescriptor(s, fd);
    return close(fd) == 0 ? 0 : -errno;
}

EMUDRM_API int drmGetMagic(int fd, drm_magic_t *magic) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    ++s.calls.getMagic;
    if (ConsumeFault(s, Step::Magic)) return -EIO;
    if (!magic) return -EINVAL;
    Descriptor *d = FindDescriptor(s, fd);
    if (!d) return -EBADF;
    // A magic is handed out on the first request and repeated on later ones. Zero means none yet,
    // so the counter skips it when it wraps around.
    if (d->magic == 0) {
        d->magic = s.nextMagic++;
        if (s.nextMagic == 0) s.nextMagic = 1;
    }
    *magic = d->magic;
    return 0;
}

EMUDRM_API int drmMap(int fd, drm_handle_t handle, drmSize size, drmAddressPtr address) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    ++s.calls.map;
    bool sharedArea = false;
    // The map is looked up before the fault test because the result decides which of the two
    // faults applies. A missing map is reported only after the descriptor checks.
    const Map *map = FindMap(s, handle, &sharedArea);
    if (ConsumeFault(s, sharedArea ? Step::MapSharedArea : Step::MapOther)) return -ENOMEM;
    Descriptor *d = FindDescriptor(s, fd);
    if (!d) return -EBADF;
    if (!d->authenticated) return -EACCES;
    if (!address || !map || size == 0 || size > map->size) return -EINVAL;
    // The mapping sits between two inaccessible guard pages, so that a
    // client writing or reading past either end of a map faults at once.
    const std::size_t page = PageSize(), skew = map->offset % page, length = skew + size;
    // With pages of 4096, an offset of 5000 and a size of 3000, the skew is 904 and the length
    // 3904. That rounds up to one page, and the two guards make it 12288 bytes.
    const std::size_t reserved = (length + page - 1) / page * page + 2 * page;
    void *guarded = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (guarded == MAP_FAILED) return -errno;
    // MAP_FIXED replaces only pages inside the reservation just made. The file offset must be a
    // multiple of the page size, so the skew is taken off here and added back to the address
    // returned.
    void *base = mmap(static_cast<std::uint8_t *>(guarded) + page, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                      map->fd, off_t(map->offset - skew));
    if (base == MAP_FAILED) {
        // Saved first, because munmap may change errno.
        int error = errno;
        munmap(guarded, reserved);
        return -error;
    }
    void *user = static_cast<std::uint8_t *>(base) + skew;
    // The key is the address the client gets, while the entry keeps the reservation's start and
    // length for the unmapping.
    s.mappings[reinterpret_cast<std::uintptr_t>(user)] = Mapping{guarded, reserved, size, map->gpu.has_value()};
    if (map->gpu) orbemu::AddCpuView(user, size, *map->gpu);
    *address = user;
    return 0;
}

// Needs the exact address and size of the drmMap call; otherwise nothing is unmapped. No
// descriptor is asked for, so a mapping can be released after its descriptor was closed.
EMUDRM_API int drmUnmap(drmAddress address, drmSize size) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    ++s.calls.unmap;
    auto it = s.mappings.find(reinterpret_cast<std::uintptr_t>(address));
    if (it == s.mappings.end() || it->second.size != size) return -EINVAL;
    Unmap(it);
    s.mappings.erase(it);
    return 0;
}

}  // extern "C"

namespace emudrm {

// Returns the device to its empty state, except that the magic counter runs on, so numbers from
// before do not come back at once.
void Reset() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    // Only descriptors that are still the device's own are closed; a reused number is left alone.
    for (auto &[fd, d] : s.descriptors)
        if (SameFile(fd, d)) close(fd);
    s.descriptors.clear();
    for (auto it = s.mappings.begin(); it != s.mappings.end(); ++it) Unmap(it);
    s.mappings.clear();
    for (auto &[handle, map] : s.maps) close(map.fd);
    s.maps.clear();
    DropSharedArea(s);
    // Stored atomically, since the page may be shared with forked processes.
    std::atomic_ref<std::uint32_t>(s.shared->lockWaiters).store(0);
    s.busId.clear();
    s.calls = Counters{};
    s.faults.fill(0);
}

void SetBusId(const std::string &busId) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    s.busId = busId;
}

std::string BusId() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.busId;
}

void *CreateSharedArea(std::uint32_t handle) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    int fd = memfd_create("orb-drm-shared-area", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    void *view = MAP_FAILED;
    // A new memory file is empty, and touching a mapping beyond its end would raise SIGBUS, so it
    // gets its size first.
    if (ftruncate(fd, off_t(kSharedAreaBytes)) == 0)
        view = mmap(nullptr, kSharedAreaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    // The old area is dropped only when the new one is complete, so a failure above leaves the old
    // one in place.
    DropSharedArea(s);
    // The area takes the handle over from a map added under it.
    if (auto it = s.maps.find(handle); it != s.maps.end()) {
        close(it->second.fd);
        s.maps.erase(it);
    }
    s.sharedArea = Map{fd, 0, kSharedAreaBytes, std::nullopt};
    s.sharedAreaHandle = handle;
    s.sharedAreaView = static_cast<std::uint8_t *>(view);
    return view;
}

void *SharedArea() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.sharedAreaView;
}

std::uint32_t SharedAreaHandle() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.sharedAreaHandle;
}

// Refuses a size of 0 and a handle already in use, by another map or by the shared area. To
// replace a map, remove it first.
bool AddMap(std::uint32_t handle, int fd, std::size_t offset, std::size_t size, std::optional<std::uint32_t> gpu) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    if (size == 0 || s.maps.count(handle) || (s.sharedArea && handle == s.sharedAreaHandle)) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    // Pages past the end of a file cannot be touched through a mapping.
    if (S_ISREG(st.st_mode) && std::uint64_t(st.st_size) < std::uint64_t(offset) + size) return false;
    // The device keeps its own duplicate, so the caller may close its descriptor afterwards.
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    s.maps[handle] = Map{own, offset, size, gpu};
    return true;
}

void RemoveMap(std::uint32_t handle) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.maps.find(handle);
    if (it == s.maps.end()) return;
    close(it->second.fd);  // mappings already made stay
    s.maps.erase(it);
}

bool Authenticate(std::uint32_t magic) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    if (magic == 0) return false;
    // The numbers are copied first because FindDescriptor may erase entries, which would break a
    // loop over the map itself.
    std::vector<int> fds;
    for (const auto &[fd, d] : s.descriptors) fds.push_back(fd);
    for (int fd : fds) {
        Descriptor *d = FindDescriptor(s, fd);
        // A magic is good for one authentication, as the kernel forgets it
        // once used; the descriptor keeps answering it to drmGetMagic.
        if (d && d->magic == magic && !d->authenticated) {
            d->authenticated = true;
            return true;
        }
    }
    return false;
}

bool IsAuthenticated(int fd) {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    Descriptor *d = FindDescriptor(s, fd);
    return d && d->authenticated;
}

// Faults add up: two calls with 1 make the next two attempts at that step fail. The range check
// keeps the index inside the array.
void FailNext(Step step, int times) {
    if (step >= Step::Count_ || times <= 0) return;
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    s.faults[std::size_t(step)] += times;
}

Counters Calls() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.calls;
}

// Stale entries, closed without drmClose, are dropped during the count and not included.
std::size_t OpenDescriptors() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<int> fds;
    for (const auto &[fd, d] : s.descriptors) fds.push_back(fd);
    std::size_t open = 0;
    for (int fd : fds) open += FindDescriptor(s, fd) != nullptr;
    return open;
}

// Counts mappings not yet released, including those whose descriptor or map is already gone.
std::size_t LiveMappings() {
    State &s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.mappings.size();
}

}  // namespace emudrm
