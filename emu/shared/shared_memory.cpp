// Shared regions, files of other processes and the shared mutex.
#include "shared_memory.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace emushared {
namespace {

std::string ProcFd(pid_t pid, int fd) { return "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd); }

FileId IdOfStat(const struct stat &st) { return FileId{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)}; }

// A region's first bytes: what it holds, so that a file of the right name
// and size that some other program filled is not taken for it.  What the
// caller keeps follows on a cache line of its own.
struct Header {
    std::uint64_t mark;
    std::uint64_t bytes;
};
constexpr std::size_t kHeaderBytes = 64;

std::uint64_t MarkOf(const char *name) {
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (const char *c = name; *c; ++c) h = (h ^ std::uint8_t(*c)) * 0x100000001b3ull;
    return h;
}

std::uint8_t *MapWhole(int fd, std::size_t bytes) {
    void *p = mmap(nullptr, kHeaderBytes + bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t *>(p);
}

std::string Errno(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// Why the open file `fd` is not the region called `name` of `bytes` bytes,
// a `what` (empty when it is).
std::string Mismatch(int fd, const char *name, std::size_t bytes, const char *what) {
    char target[256];
    ssize_t n = readlink(ProcFd(getpid(), fd).c_str(), target, sizeof target - 1);
    if (n <= 0) return Errno("its name cannot be read");
    target[n] = 0;
    if (std::string(target) != std::string("/memfd:") + name + " (deleted)")
        return std::string("it is ") + target + ", not the shared memory " + name;
    struct stat st {};
    if (fstat(fd, &st) != 0) return Errno("its size cannot be read");
    if (std::uint64_t(st.st_size) != kHeaderBytes + bytes)
        return "it holds " + std::to_string(st.st_size) + " bytes, not " + std::to_string(kHeaderBytes + bytes);
    Header h{};
    if (pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h)) return Errno("it cannot be read");
    if (h.mark != MarkOf(name) || h.bytes != bytes) return std::string("it does not hold a ") + what;
    return {};
}

// The region the file at `path` holds, or why it holds none.
std::string Attach(const char *path, const char *name, std::size_t bytes, const char *what, Region *region) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return Errno("it cannot be opened");
    std::string why = Mismatch(fd, name, bytes, what);
    std::uint8_t *mapped = why.empty() ? MapWhole(fd, bytes) : nullptr;
    if (why.empty() && !mapped) why = Errno("it cannot be mapped");
    if (!why.empty()) {
        close(fd);
        return why;
    }
    *region = Region{mapped + kHeaderBytes, fd};
    return {};
}

Region Create(const char *name, std::size_t bytes) {
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return {};
    std::uint8_t *mapped = ftruncate(fd, off_t(kHeaderBytes + bytes)) == 0 ? MapWhole(fd, bytes) : nullptr;
    if (!mapped) {
        close(fd);
        return {};
    }
    new (mapped) Header{MarkOf(name), bytes};
    return Region{mapped + kHeaderBytes, fd};
}

long Futex(std::uint32_t *word, int op, std::uint32_t value, const timespec *timeout) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

}  // namespace

FileId IdOf(int fd) {
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 ? IdOfStat(st) : FileId{};
}

bool Holds(pid_t pid, int fd, const FileId &id) {
    if (id.ino == 0 || fd < 0) return false;
    if (pid == getpid()) return IdOf(fd) == id;
    struct stat st {};
    if (stat(ProcFd(pid, fd).c_str(), &st) == 0) return IdOfStat(st) == id;
    // Only a descriptor or process that is not there is gone; one this
    // process may not look at is taken to be held still.
    return errno != ENOENT && errno != ENOTDIR && errno != ESRCH;
}

FileOf::FileOf(pid_t pid, int fd, const FileId &id) {
    if (id.ino == 0) return;
    if (IdOf(fd) == id) {
        fd_ = fd;
        return;
    }
    int opened = open(ProcFd(pid, fd).c_str(), O_RDWR | O_CLOEXEC);
    if (opened < 0) return;
    if (IdOf(opened) != id) {
        close(opened);
        return;
    }
    fd_ = opened;
    owned_ = true;
}

FileOf::~FileOf() {
    if (owned_) close(fd_);
}

Region OpenRegion(const char *variable, const char *name, std::size_t bytes, const char *what) {
    if (const char *path = std::getenv(variable); path && *path) {
        Region r;
        std::string why = Attach(path, name, bytes, what, &r);
        if (why.empty()) return r;
        std::fprintf(stderr, "emulated platform: %s=%s refused (%s): this process makes a %s of its own\n", variable,
                     path, why.c_str(), what);
    }
    return Create(name, bytes);
}

std::string EnvironmentEntry(const char *variable, const Region &region) {
    return std::string(variable) + "=" + ProcFd(getpid(), region.fd);
}

bool TaskAlive(pid_t tid) {
    if (tid <= 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(tid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno != ENOENT;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return true;
    buf[n] = 0;
    // "tid (name) S ...": the state follows the last parenthesis.
    const char *paren = std::strrchr(buf, ')');
    char state = paren && paren[1] == ' ' ? paren[2] : 'R';
    return state != 'Z' && state != 'X' && state != 'x';
}

void SharedMutex::lock() {
    const auto self = std::uint32_t(gettid());
    std::atomic_ref<std::uint32_t> w(word);
    std::uint32_t seen = 0;
    if (w.compare_exchange_strong(seen, self, std::memory_order_acquire)) return;
    for (;;) {
        if (seen == 0) {
            // Taken after a wait it stays marked: others may sleep still.
            if (w.compare_exchange_strong(seen, self | kSleepers, std::memory_order_acquire)) return;
            continue;
        }
        if (!(seen & kSleepers) && !w.compare_exchange_strong(seen, seen | kSleepers)) continue;
        seen |= kSleepers;
        // A bounded sleep: a holder that died never wakes anybody.
        const timespec limit{0, 20 * 1000 * 1000};
        long r = Futex(&word, FUTEX_WAIT, seen, &limit);
        if (r != 0 && errno == ETIMEDOUT && !TaskAlive(pid_t(seen & ~kSleepers))) w.compare_exchange_strong(seen, 0);
        seen = w.load();
    }
}

void SharedMutex::unlock() {
    if (std::atomic_ref<std::uint32_t>(word).exchange(0, std::memory_order_release) & kSleepers)
        Futex(&word, FUTEX_WAKE, 1, nullptr);
}

}  // namespace emushared
