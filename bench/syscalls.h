// The system calls of one thread, counted by strace attached to that thread
// alone (no -f), between the two marker calls of syscall_marker.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"

namespace bench {

struct SyscallCount {
    std::uint64_t calls = 0;                    // between the markers, the markers left out
    std::map<std::string, std::uint64_t> byName;
};

// strace attached to thread `tid` (of this process or another) from
// construction until Finish() or destruction; strace ends with this
// process however it ends.  Its trace goes to an anonymous file, so
// nothing is left on disk.
class SyscallTrace {
public:
    // Waits until strace is attached; throws std::runtime_error when it
    // cannot be started or does not attach within a few seconds.
    explicit SyscallTrace(pid_t tid);
    ~SyscallTrace();
    SyscallTrace(const SyscallTrace &) = delete;
    SyscallTrace &operator=(const SyscallTrace &) = delete;

    // Stops strace and counts; nullopt when the trace lacks the markers.
    std::optional<SyscallCount> Finish();

private:
    void Stop();
    std::unique_ptr<ChildProcess> strace_;
    int trace_ = -1;  // the anonymous file strace writes
};

// Whether strace can be run at all (it is on PATH).
bool HaveStrace();

// The calls in a trace between the markers.
std::optional<SyscallCount> CountBetweenMarkers(const std::string &trace);

}  // namespace bench
