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
// them, but for a hold for window changes.
//
// A board's server also takes the lock before it changes a window, so that
// no client copies a frame under the lock while the window moves, and
// writes the stamps the changes moved before it gives the lock back.  For
// that the thread holds the lock from HoldForChanges to EndChanges,
// writing what is posted meanwhile at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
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
    // Takes the lock as for posted words, ahead of the clients waiting for
    // it; `held` runs (on the thread, briefly) once the server holds it.
    // Never waits.  One hold at a time: the next is asked for after
    // EndChanges.
    void HoldForChanges(std::function<void()> held);
    // Writes what is queued, gives the lock back and returns once it is
    // given back (at once when no hold is under way; a hold asked for and
    // not yet begun is dropped).  Lock takers that waited through the hold
    // take the lock before the thread takes it again.
    void EndChanges();

private:
    // Idle, or with work taken: asking the device for the lock, waiting for
    // it as the next holder or behind another party that is, holding it
    // (for the queued words, or for changes until EndChanges).
    enum class State { Idle, Asking, Next, Behind, Holding, Changes };
    void Run();
    void Write();
    void HoldUntilChangesEnd(std::unique_lock<std::mutex> &lock);

    const std::uint32_t context_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::uint32_t, std::uint32_t> queue_;  // stamp by table entry
    State state_ = State::Idle;
    std::function<void()> changes_;  // a hold asked for, not yet begun
    bool endChanges_ = false;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace emux
