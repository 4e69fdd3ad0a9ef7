#include "display_claim.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace emux {
namespace {

constexpr int kFirstTcpPort = 6000;  // display N listens on port 6000 + N
constexpr std::size_t kLockBytes = 11;  // the pid in ten columns, then a newline

// What this process writes into a lock file.
std::string LockText() {
    char text[kLockBytes + 1];
    std::snprintf(text, sizeof text, "%10d\n", int(getpid()));
    return text;
}

// The pid a lock file holds; -1 when it holds none (yet).
pid_t LockHolder(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[kLockBytes + 1] = {};
    const ssize_t n = read(fd, text, kLockBytes);
    close(fd);
    if (n != ssize_t(kLockBytes) || text[kLockBytes - 1] != '\n') return -1;
    const long pid = std::strtol(text, nullptr, 10);
    return pid > 0 ? pid_t(pid) : -1;
}

bool Ended(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// A lock's draft is linked and removed at once; one some seconds old was
// left by a server killed in that moment, and the number is free of it.
bool Stale(const std::string &draft) {
    constexpr int kDraftSeconds = 10;
    struct stat st {};
    return lstat(draft.c_str(), &st) == 0 && st.st_mtime + kDraftSeconds < time(nullptr);
}

// The lock is written whole under another name first, created with O_EXCL,
// then linked into place, as X servers do: an X server reading a lock that
// is only half written takes it for a bogus one and removes it.  A lock of
// an ended process is taken over.
bool TakeLock(int number) {
    const std::string lock = DisplayClaim::LockPath(number);
    const std::string draft = "/tmp/.tX" + std::to_string(number) + "-lock";
    if (Stale(draft)) unlink(draft.c_str());
    const int fd = open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;  // another server is taking it right now
    const std::string text = LockText();
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fchmod(fd, 0444) == 0;
    close(fd);
    bool taken = written && link(draft.c_str(), lock.c_str()) == 0;
    if (written && !taken && errno == EEXIST) {
        const pid_t holder = LockHolder(lock);
        if (holder > 0 && Ended(holder) && unlink(lock.c_str()) == 0) taken = link(draft.c_str(), lock.c_str()) == 0;
    }
    unlink(draft.c_str());
    return taken;
}

sockaddr_un UnixAddress(const std::string &path, bool abstract, socklen_t &length) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t at = abstract ? 1 : 0;  // an abstract name starts with a null byte
    std::memcpy(addr.sun_path + at, path.data(), path.size());
    length = socklen_t(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
    return addr;
}

int Listening(int fd, const sockaddr *addr, socklen_t length) {
    if (fd >= 0 && bind(fd, addr, length) == 0 && listen(fd, 16) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// The Unix socket of the display, abstract or as a file; -1 when taken.
int ListenOnUnixSocket(int number, bool abstract) {
    const std::string path = DisplayClaim::SocketPath(number);
    socklen_t length;
    const sockaddr_un addr = UnixAddress(path, abstract, length);
    if (!abstract) {
        // The folder X servers share, sticky and open to all; a socket file
        // left there by the number's last holder, whose lock is ours now,
        // is stale.
        if (mkdir("/tmp/.X11-unix", 01777) == 0) chmod("/tmp/.X11-unix", 01777);
        unlink(path.c_str());
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return Listening(fd, reinterpret_cast<const sockaddr *>(&addr), length);
}

// TCP on the loopback, as an X server listens for "127.0.0.1:n"; -1 when
// the port is taken.
int ListenOnLoopback(int number) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // a port left in TIME_WAIT is free
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(kFirstTcpPort + number));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Listening(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
}

void CloseIfOpen(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The guard: made before the fork, since the child of a process with
// threads makes only system calls.
struct Guarded {
    std::string lock, socket, text;
    int lifeline, maxFd;
};

// Waits for the claim's end: a byte when its owner removed the files
// itself, the pipe's end when the owner ended without.  The files go only
// while the lock is still the owner's: a later claim may have taken over.
[[noreturn]] void Guard(const Guarded &g) {
    setpgid(0, 0);  // Ctrl-C in a terminal ends its owner, not the guard
    for (int fd = 3; fd < g.maxFd; ++fd)
        if (fd != g.lifeline) close(fd);
    char byte;
    ssize_t n;
    while ((n = read(g.lifeline, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n == 0) {
        char text[kLockBytes] = {};
        const int fd = open(g.lock.c_str(), O_RDONLY | O_NOFOLLOW);
        const bool owned = fd >= 0 && read(fd, text, kLockBytes) == ssize_t(kLockBytes) &&
                           std::memcmp(text, g.text.data(), kLockBytes) == 0;
        if (fd >= 0) close(fd);
        if (owned) {
            unlink(g.socket.c_str());
            unlink(g.lock.c_str());
        }
    }
    _exit(0);
}

}  // namespace

std::string DisplayClaim::LockPath(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }
std::string DisplayClaim::SocketPath(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }

DisplayClaim::DisplayClaim(int first, int count) {
    for (int n = first; n < first + count; ++n)
        if (Take(n)) break;
    if (number_ < 0) throw std::runtime_error("emulated X server: no free display number");
    StartGuard();
}

DisplayClaim::~DisplayClaim() {
    Release();
    if (lifeline_ >= 0) {
        const char gone = 1;
        if (write(lifeline_, &gone, 1) < 0) std::perror("emulated X server: display guard");
        close(lifeline_);
    }
    if (guard_ > 0)
        while (waitpid(guard_, nullptr, 0) < 0 && errno == EINTR) {
        }
}

bool DisplayClaim::Take(int number) {
    if (!TakeLock(number)) return false;
    number_ = number;
    abstract_ = ListenOnUnixSocket(number, true);
    if (abstract_ >= 0) file_ = ListenOnUnixSocket(number, false);
    if (file_ >= 0) tcp_ = ListenOnLoopback(number);
    if (tcp_ >= 0) return true;
    Release();
    return false;
}

// The sockets close before the lock goes, so that whoever takes the number
// next finds them free.
void DisplayClaim::Release() {
    if (number_ < 0) return;
    CloseIfOpen(abstract_);
    CloseIfOpen(tcp_);
    if (file_ >= 0) unlink(SocketPath(number_).c_str());
    CloseIfOpen(file_);
    if (LockHolder(LockPath(number_)) == getpid()) unlink(LockPath(number_).c_str());
    number_ = -1;
}

void DisplayClaim::StartGuard() {
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) return;  // no guard: a killed run leaves its lock, as an X server does
    rlimit files{};
    Guarded g{LockPath(number_), SocketPath(number_), LockText(), pipe[0],
              getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? int(files.rlim_cur) : 65536};
    guard_ = fork();
    if (guard_ == 0) Guard(g);
    close(pipe[0]);
    if (guard_ < 0) close(pipe[1]);
    else lifeline_ = pipe[1];
}

}  // namespace emux
