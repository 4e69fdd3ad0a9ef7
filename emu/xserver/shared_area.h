// The emulated X driver's writes to the shared area's drawable table, made
// as a real server makes them: under the hardware lock, taken with the
// server's own context and given back, so that a client's next fast-path
// compare-and-swap fails and the client looks at the stamps again.
//
// The server must not stall while a client holds the lock (a generic swap
// holds it while its X requests arrive), so the words wait in a queue that
// a thread of the server's writes once it has the lock.  The thread never
// holds the lock for longer than it takes to write them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace emux {

class SharedAreaWriter {
public:
    explicit SharedAreaWriter(std::uint32_t context);
    ~SharedAreaWriter();
    SharedAreaWriter(const SharedAreaWriter &) = delete;
    SharedAreaWriter &operator=(const SharedAreaWriter &) = delete;

    // Entry `index` of the drawable table gets `stamp` (a later stamp for
    // the same entry replaces one still queued).
    void Post(std::uint32_t index, std::uint32_t stamp);
    // Waits until what is queued has been written, unless another party
    // holds the lock: then the words follow when it gives the lock back, and
    // this returns at once, so that whoever waits for the server's answer
    // while holding the lock gets it.
    void Settle();
    // Drops what is queued and returns once the thread neither waits for
    // the lock nor writes, before the device's shared area is replaced.  A
    // party still holding the lock then is gone (the device is being reset):
    // the lock is given back on its behalf.
    void Discard();

private:
    void Run();
    bool HeldByAnother() const;

    const std::uint32_t context_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::uint32_t, std::uint32_t> queue_;  // stamp by table entry
    bool busy_ = false;  // the thread took work: it is taking the lock, writing or giving it back
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace emux
