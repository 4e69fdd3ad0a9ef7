// The device's shared region and this process's part of it: finding the
// region, the open files by identity, this process's view of the shared
// area, counters, faults and the reset between tests.
#include "device_state.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <vector>

#include "orb_emu.h"

namespace emudrm::detail {
namespace {

void DropAreaView(Local &l) {
    if (l.areaView) munmap(l.areaView, kSharedAreaBytes);
    l.areaView = nullptr;
    l.areaGeneration = 0;
}

void DropGrantsView(Local &l) {
    if (l.grantsView) munmap(l.grantsView, l.grantsViewEntries * sizeof(LockGrant));
    l.grantsView = nullptr;
    l.grantsViewEntries = 0;
    l.grantsViewId = {};
}

void DropGrants(Guard &g) {
    if (g.d.grants.used && g.d.grants.pid == getpid()) close(g.d.grants.fd);
    g.d.grants = SharedMap{};
    g.d.grantEntries = 0;
    DropGrantsView(g.l);
}

// The table made `entries` long (it only grows), through its file.
bool Resize(Guard &g, std::uint32_t entries) {
    emushared::FileOf file(g.d.grants.pid, g.d.grants.fd, g.d.grants.id);
    if (file.get() < 0 || ftruncate(file.get(), off_t(entries * sizeof(LockGrant))) != 0) return false;
    g.d.grantEntries = entries;
    return true;
}

// The device is set up as the library is loaded, so that every process
// forked later shares it, whether or not it was used before the fork.
[[gnu::constructor]] void SetUpAtLoad() { GetLocal(); }

}  // namespace

Local &GetLocal() {
    static Local *local = [] {
        auto *l = new Local;  // lives as long as the process: descriptors may outlast main
        l->region = emushared::OpenRegion(kDeviceVariable, "orb-drm-device-state", sizeof(Device), "DRM device");
        static Device fallback{};  // without shared memory: a device of this process only
        l->device = l->region.base ? static_cast<Device *>(l->region.base) : &fallback;
        // A process forked while another thread was in the device gets a
        // usable local state; the shared part is finished by that thread.
        pthread_atfork([] { GetLocal().mu.lock(); }, [] { GetLocal().mu.unlock(); },
                       [] { GetLocal().mu.unlock(); });
        return l;
    }();
    return *local;
}

bool Live(const OpenFile &f) { return emushared::Holds(f.pid, f.fd, f.id); }

OpenFile *FindFile(Guard &g, int fd) {
    const FileId id = emushared::IdOf(fd);
    const pid_t self = getpid();
    OpenFile *found = nullptr;
    for (OpenFile &f : g.d.files) {
        if (f.id.ino == 0) continue;
        if (id.ino != 0 && f.id == id)
            found = &f;
        else if (f.pid == self && f.fd == fd)
            ForgetFile(g, f);  // closed without drmClose: the file is gone, and its hold on the lock
    }
    return found;
}

void ForgetFile(Guard &g, OpenFile &f) {
    ReleaseGrantsOf(g, f.id);
    f = OpenFile{};
}

void CreateGrants(Guard &g) {
    DropGrants(g);
    int fd = memfd_create("orb-drm-lock-grants", MFD_CLOEXEC);
    if (fd < 0) return;
    g.d.grants = SharedMap{true, 0, getpid(), fd, emushared::IdOf(fd), 0, 0, false, 0};
    if (!Resize(g, kFirstGrants)) DropGrants(g);
}

std::span<LockGrant> Grants(Guard &g) {
    Local &l = g.l;
    const SharedMap &file = g.d.grants;
    if (!file.used) {
        DropGrantsView(l);
        return {};
    }
    if (!l.grantsView || !(l.grantsViewId == file.id) || l.grantsViewEntries != g.d.grantEntries) {
        DropGrantsView(l);
        emushared::FileOf open(file.pid, file.fd, file.id);
        if (open.get() < 0) return {};  // its creator is gone, and the shared area with it
        void *view = mmap(nullptr, g.d.grantEntries * sizeof(LockGrant), PROT_READ | PROT_WRITE, MAP_SHARED,
                          open.get(), 0);
        if (view == MAP_FAILED) return {};
        l.grantsView = static_cast<LockGrant *>(view);
        l.grantsViewEntries = g.d.grantEntries;
        l.grantsViewId = file.id;
    }
    return {l.grantsView, l.grantsViewEntries};
}

LockGrant *GrantOf(Guard &g, std::uint32_t context) {
    for (LockGrant &grant : Grants(g))
        if (context && grant.context == context) return &grant;
    return nullptr;
}

bool GrantGone(const LockGrant &grant) {
    if (grant.fd < 0) return !emushared::TaskAlive(grant.pid);
    return !emushared::Holds(grant.pid, grant.fd, grant.id);
}

namespace {

bool HeldFor(std::uint32_t *word, std::uint32_t context) {
    if (!word) return false;
    std::uint32_t w = std::atomic_ref<std::uint32_t>(*word).load();
    return (w & kLockHeld) && (w & ~(kLockHeld | kLockContended)) == context;
}

// Whether an entry in use may be given to another grant.
bool Spent(Guard &g, const LockGrant &grant) {
    return GrantGone(grant) || (grant.destroyed && !HeldFor(LockWordAddress(g), grant.context));
}

}  // namespace

bool RecordGrant(Guard &g, const LockGrant &grant) {
    if (LockGrant *own = GrantOf(g, grant.context)) {
        *own = grant;
        return true;
    }
    auto place = [&]() -> LockGrant * {
        for (LockGrant &e : Grants(g))
            if (!e.context) return &e;
        for (LockGrant &e : Grants(g))
            if (Spent(g, e)) return &e;
        return nullptr;
    };
    LockGrant *free = place();
    if (!free && g.d.grants.used && g.d.grantEntries < (std::uint32_t(1) << 24) &&
        Resize(g, g.d.grantEntries * 2))
        free = place();  // zero-filled: a free entry
    if (!free) return false;
    *free = grant;
    return true;
}

void ForgetGrant(Guard &g, std::uint32_t context) {
    LockGrant *grant = GrantOf(g, context);
    if (!grant) return;
    // A holder still holding it stays known until it gives the lock back,
    // so that its death still frees the lock.
    if (HeldFor(LockWordAddress(g), context))
        grant->destroyed = true;
    else
        *grant = LockGrant{};
}

void ReleaseGrantsOf(Guard &g, const FileId &id) {
    std::uint32_t *word = LockWordAddress(g);
    for (LockGrant &grant : Grants(g)) {
        if (!grant.context || !(grant.id == id)) continue;
        if (word) ReleaseWord(g.d, word, grant.context);
        grant = LockGrant{};
    }
}

std::uint8_t *AreaView(Guard &g) {
    Local &l = g.l;
    const SharedMap &area = g.d.area;
    if (!area.used) return nullptr;
    if (l.areaView && l.areaGeneration == g.d.generation) return l.areaView;
    DropAreaView(l);
    emushared::FileOf file(area.pid, area.fd, area.id);
    if (file.get() < 0) return nullptr;  // its creator is gone
    void *view = mmap(nullptr, kSharedAreaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (view == MAP_FAILED) return nullptr;
    l.areaView = static_cast<std::uint8_t *>(view);
    l.areaGeneration = g.d.generation;
    return l.areaView;
}

void SetAreaView(Guard &g, std::uint8_t *view) {
    DropAreaView(g.l);
    g.l.areaView = view;
    g.l.areaGeneration = g.d.generation;
}

std::uint32_t *LockWordAddress(Guard &g) { return reinterpret_cast<std::uint32_t *>(AreaView(g)); }

bool ConsumeFault(Local &l, Step step) {
    int &pending = l.faults[std::size_t(step)];
    if (pending == 0) return false;
    --pending;
    return true;
}

}  // namespace emudrm::detail

using namespace emudrm::detail;

namespace emudrm {

void Reset() {
    std::vector<void *> announced;
    {
        Guard g;
        Device &d = g.d;
        const pid_t self = getpid();
        // What this process opened for the device it closes; other
        // processes' descriptors are theirs.
        for (const OpenFile &f : d.files)
            if (f.id.ino && f.pid == self && Live(f)) close(f.fd);
        for (const auto &[address, m] : g.l.mappings) {
            if (m.announced) announced.push_back(reinterpret_cast<void *>(address));
            munmap(m.base, m.length);
        }
        g.l.mappings.clear();
        for (const SharedMap &m : d.maps)
            if (m.used && m.pid == self) close(m.fd);
        if (d.area.used && d.area.pid == self) close(d.area.fd);
        DropAreaView(g.l);
        d.files.fill(OpenFile{});
        d.maps.fill(SharedMap{});
        d.area = SharedMap{};
        DropGrants(g);
        d.busId[0] = 0;
        ++d.generation;
        d.waiters.fill(0);
        d.next = NextHolder{};
        g.l.calls = Counters{};
        g.l.faults.fill(0);
    }
    for (void *view : announced) orbemu::RemoveCpuView(view);
}

void FailNext(Step step, int times) {
    if (step >= Step::Count_ || times <= 0) return;
    Local &l = GetLocal();
    std::lock_guard<std::mutex> lock(l.mu);
    l.faults[std::size_t(step)] += times;
}

Counters Calls() {
    Local &l = GetLocal();
    std::lock_guard<std::mutex> lock(l.mu);
    return l.calls;
}

std::size_t LiveMappings() {
    Local &l = GetLocal();
    std::lock_guard<std::mutex> lock(l.mu);
    return l.mappings.size();
}

std::string DeviceEnvironment() {
    const Local &l = GetLocal();
    return l.region.base ? emushared::EnvironmentEntry(kDeviceVariable, l.region) : std::string();
}

}  // namespace emudrm
