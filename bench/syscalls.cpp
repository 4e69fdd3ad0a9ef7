/*
 * Counts the system calls a thread makes between two marker calls by attaching strace to it. The
 * constructor returns once the kernel names strace as the thread's tracer, so markers made after
 * that are in the trace. Finish ends strace first, then reads the whole trace from the memory file
 * and parses it.
 */
#include "syscalls.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "child_process.h"
#include "syscall_marker.h"

namespace bench {
namespace {

// The tracer of thread `tid` as /proc tells it, 0 for none.
long TracerOf(pid_t tid) {
    // The path through task/ gives the status of the thread itself. If it cannot be opened, the
    // loop does not run and the result is 0.
    std::ifstream status("/proc/" + std::to_string(tid) + "/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10);
    return 0;
}

}  // namespace

bool HaveStrace() { return FindOnPath("strace").has_value(); }

SyscallTrace::SyscallTrace(pid_t tid) {
    auto strace = FindOnPath("strace");
    if (!strace) throw std::runtime_error("strace is not installed");
    trace_ = memfd_create("orb-bench-strace", 0);  // inherited: strace writes it through /proc/self/fd
    if (trace_ < 0) throw std::runtime_error("memfd_create failed");
    ChildProcess::Options o;
    o.argv = {*strace, "-qq", "-o", "/proc/self/fd/" + std::to_string(trace_), "-p", std::to_string(tid)};
    o.quiet = true;
    o.inherit = {trace_};
    strace_ = std::make_unique<ChildProcess>(o);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Compared with strace's own pid, so that another tracer is not taken for it.
    while (TracerOf(tid) != strace_->Pid()) {
        if (std::chrono::steady_clock::now() > deadline) {
            Stop();
            throw std::runtime_error("strace did not attach (is ptrace allowed here?)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

SyscallTrace::~SyscallTrace() {
    Stop();
    if (trace_ >= 0) close(trace_);
}

// May be called twice, as by Finish and then the destructor: the reset makes the second call do
// nothing.
void SyscallTrace::Stop() {
    if (!strace_) return;
    strace_->Signal(SIGINT);  // strace detaches and ends
    strace_->Wait();
    strace_.reset();
}

std::optional<SyscallCount> SyscallTrace::Finish() {
    Stop();
    return CountBetweenMarkers(ReadWhole(trace_));
}

std::optional<SyscallCount> CountBetweenMarkers(const std::string &trace) {
    std::istringstream lines(trace);
    std::string line;
    bool inside = false;
    SyscallCount count;
    while (std::getline(lines, line)) {
        if (line.find(kFramesBegin) != std::string::npos) {
            inside = true;
            // A second begin marker starts the count afresh, so only the calls after the last one
            // count.
            count = {};
            continue;
        }
        if (line.find(kFramesEnd) != std::string::npos) return inside ? std::optional(count) : std::nullopt;
        // Signals and exits are not calls.
        if (!inside || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0) continue;
        const std::size_t paren = line.find('(');
        if (paren == std::string::npos) continue;
        ++count.calls;
        // The name is the text before the bracket: "read(3, ..." adds one to "read". The end
        // marker must be reached, or the result is nullopt.
        ++count.byName[line.substr(0, paren)];
    }
    return std::nullopt;
}

}  // namespace bench
