// Open files of the emulated DRM device: one per drmOpen by bus id, each
// with its own magic, which the X server authenticates whichever process
// obtained it, as the kernel's legacy DRM device keeps them.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "device_state.h"

namespace emudrm::detail {
namespace {

OpenFile *FreeSlot(Guard &g) {
    for (OpenFile &f : g.d.files)
        if (f.id.ino == 0) return &f;
    // Full: make room by forgetting the files their openers closed or left
    // behind when they ended.
    OpenFile *free = nullptr;
    for (OpenFile &f : g.d.files)
        if (!Live(f)) {
            ForgetFile(g, f);
            free = &f;
        }
    return free;
}

}  // namespace
}  // namespace emudrm::detail

using namespace emudrm::detail;
using emudrm::Step;

extern "C" {

EMUDRM_API int drmOpen(const char *, const char *busid) {
    Guard g;
    ++g.l.calls.open;
    if (ConsumeFault(g.l, Step::Open)) return -1;
    if (!busid || !g.d.busId[0] || std::strcmp(g.d.busId, busid) != 0) return -1;
    OpenFile *slot = FreeSlot(g);
    if (!slot) return -1;
    int fd = memfd_create("orb-drm-device", MFD_CLOEXEC);
    if (fd < 0) return -1;
    *slot = OpenFile{emushared::IdOf(fd), getpid(), fd, 0, false};
    return fd;
}

EMUDRM_API int drmClose(int fd) {
    Guard g;
    ++g.l.calls.close;
    OpenFile *f = FindFile(g, fd);
    if (!f) return -EBADF;
    if (f->pid == getpid() && f->fd == fd) ReleaseGrantsOf(g, f->id);
    // The file ends with its opener's descriptor; a forked child closing
    // the one it inherited only gives its own copy up.
    if (f->pid == getpid() && f->fd == fd) ForgetFile(g, *f);
    return close(fd) == 0 ? 0 : -errno;
}

EMUDRM_API int drmGetMagic(int fd, drm_magic_t *magic) {
    Guard g;
    ++g.l.calls.getMagic;
    if (ConsumeFault(g.l, Step::Magic)) return -EIO;
    if (!magic) return -EINVAL;
    OpenFile *f = FindFile(g, fd);
    if (!f) return -EBADF;
    if (f->magic == 0) {
        if (g.d.nextMagic == 0) g.d.nextMagic = 1;
        f->magic = g.d.nextMagic++;
    }
    *magic = f->magic;
    return 0;
}

}  // extern "C"

namespace emudrm {

void SetBusId(const std::string &busId) {
    Guard g;
    // A bus id the device cannot keep whole is one no drmOpen matches.
    const bool fits = busId.size() < kBusIdBytes;
    std::memcpy(g.d.busId, busId.c_str(), fits ? busId.size() + 1 : 1);
    if (!fits) g.d.busId[0] = 0;
}

std::string BusId() {
    Guard g;
    return g.d.busId;
}

bool Authenticate(std::uint32_t magic) {
    Guard g;
    if (magic == 0) return false;
    for (OpenFile &f : g.d.files) {
        // A magic is good for one authentication, as the kernel forgets it
        // once used; the file keeps answering it to drmGetMagic.
        if (f.id.ino && f.magic == magic && !f.authenticated && Live(f)) {
            f.authenticated = true;
            return true;
        }
    }
    return false;
}

bool IsAuthenticated(int fd) {
    Guard g;
    OpenFile *f = FindFile(g, fd);
    return f && f->authenticated;
}

std::size_t OpenDescriptors() {
    Guard g;
    std::size_t open = 0;
    for (const OpenFile &f : g.d.files) open += f.id.ino && Live(f);
    return open;
}

}  // namespace emudrm
