// The emulated X driver's writes to the shared area's drawable table, made
// as a real server makes them: under the hardware lock, taken with the
// server's own context and given back, so that a client's next fast-path
// compare-and-swap fails and the client looks at the stamps again.
//
// The server must not stall while a client holds the lock (a generic swap
// holds it while its X requests arrive), so the words wait in a queue that
// a thread of the server's writes once it has the lock.  Yet on a board the
// server changes a window and its stamp as one step: a client that has seen
// the server's answer after a change must find the new stamp at its next
// lock.  So the thread waits as the device's next holder: the holder's
// release hands the lock to the server's context, ahead of every client,
// and the server answers once the words are written or the thread waits
// so.  The thread never holds the lock for longer than it takes to write
// them.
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
    // Waits until what is queued has been written, or until the thread
    // waits as the next holder of the lock another party holds: the words
    // are then written as that party gives the lock back, before any
    // client can take it, and whoever waits for the server's answer while
    // holding the lock gets it.  Never waits for the lock itself.
    void Settle();
    // Drops what is queued and returns once the thread neither waits for
    // the lock nor writes, before the device's shared area is replaced.  A
    // party still holding the lock then is gone (the device is being reset):
    // the lock is given back on its behalf.
    void Discard();

private:
    // Idle, or with work taken: asking the device for the lock, waiting for
    // it as the next holder or behind another party that is, holding it.
    enum class State { Idle, Asking, Next, Behind, Holding };
    void Run();
    void Write();

    const std::uint32_t context_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::uint32_t, std::uint32_t> queue_;  // stamp by table entry
    State state_ = State::Idle;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace emux
