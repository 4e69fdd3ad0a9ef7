// What the parties of the emulated platform share across processes: regions
// of shared memory, the files behind them, and a mutex that lives in such a
// region and survives the death of its holder.
//
// A region is a memfd mapped MAP_SHARED by the process that first needs it.
// Processes forked from it inherit the mapping.  A program started by exec
// finds it through its environment: when the variable named for the region
// holds a path (/proc/PID/fd/N of a process that has it open), the program
// maps that file instead of creating a region of its own.  A starter opts in
// by putting that entry in the started program's environment.  A region
// begins with a header that says what it holds, so that only a region of
// that name, size and header is taken from the environment.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace emushared {

// A file's identity, kept to tell it from another file that got its number.
struct FileId {
    std::uint64_t dev = 0, ino = 0;  // ino 0: none
    bool operator==(const FileId &) const = default;
};
FileId IdOf(int fd);

// Whether process `pid` has the file `id` open as its descriptor `fd`: false
// once it closed it or ended (a process that died holds no files, even
// before it is reaped); true when /proc does not let this process tell.
bool Holds(pid_t pid, int fd, const FileId &id);

// A descriptor of the file `id` that process `pid` holds as `fd`: that very
// number when this process has the file under it (the process itself, or
// one forked from it), else one opened through /proc and closed with this
// object.  get() is -1 when the file is gone.
class FileOf {
public:
    FileOf(pid_t pid, int fd, const FileId &id);
    ~FileOf();
    FileOf(const FileOf &) = delete;
    FileOf &operator=(const FileOf &) = delete;
    int get() const { return fd_; }

private:
    int fd_ = -1;
    bool owned_ = false;
};

struct Region {
    void *base = nullptr;
    int fd = -1;
};
// The region called `name` of `bytes` bytes (a `what`, in messages) that the
// environment variable `variable` names, or a new zero-filled one.  A
// variable that names anything else is refused with a line on stderr that
// says which and why, and a new region is made.  base is null on failure.
// Lives as long as the process.
Region OpenRegion(const char *variable, const char *name, std::size_t bytes, const char *what);
// "VARIABLE=/proc/PID/fd/N": the entry through which a program this process
// starts with exec finds `region`.
std::string EnvironmentEntry(const char *variable, const Region &region);

// A mutex in shared memory (zero-filled is unlocked), for the threads of
// every process that maps it.  Its word holds the holder's thread id, so
// that a waiter that finds the holder gone (killed with its process) takes
// the mutex over instead of waiting for good, and a mark that somebody may
// sleep on it rather than a count, so that a sleeper killed in its sleep
// leaves nothing behind past the next unlock.  Critical sections are short
// and never sleep.
struct SharedMutex {
    std::uint32_t word;  // holder's thread id | kSleepers, 0 when free
    static constexpr std::uint32_t kSleepers = 0x80000000u;  // thread ids fit in 22 bits
    void lock();
    void unlock();
};

// Whether the thread or process `tid` still runs (not ended, not a zombie).
bool TaskAlive(pid_t tid);

}  // namespace emushared
