// The rounds in which window changes reach Xvfb, as a board's server makes
// them: only while it holds the hardware lock, so that no client copies a
// frame under the lock while a window moves, and with the stamps the
// changes moved written before the lock is given back.  The proxy's thread
// keeps the count; the lock is held by the driver's shared-area writer.
//
// A change that finds no round open waits, and the first to wait asks for
// the lock.  Once the server holds it the round opens: what waited goes to
// Xvfb, and so does what comes meanwhile, up to kChangesPerRound changes,
// so that a client streaming changes does not keep the lock from the
// clients waiting for it.  Once Xvfb has answered the marker after every
// change of the round the round closes: the stamps are written, the lock
// is given back, and a round is asked for again if changes wait.
//
// While a client's server grab lasts, Xvfb does nothing for the others:
// their changes wait outside the rounds until the grab ends, so that a
// round never holds the lock for a change Xvfb does not get to.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emux {

class ChangeRounds {
public:
    static constexpr std::size_t kChangesPerRound = 32;

    // Whether a change goes in the open round now (counted in it); else it
    // waits, and `ask` tells whether the lock is to be asked for now.
    bool Take(bool *ask) {
        *ask = false;
        if (state_ == State::Open && taken_ < kChangesPerRound) {
            ++taken_;
            return true;
        }
        if (state_ == State::Closed) {
            state_ = State::Asking;
            *ask = true;
        }
        return false;
    }
    // The server holds the lock: a round opens.
    void Open() {
        state_ = State::Open;
        taken_ = 0;
        ++round_;
    }
    // A change of the round went to Xvfb with its marker; Xvfb answered
    // markers of the round (or they went with their connection).
    void Sent() { ++markers_; }
    void Answered(std::size_t markers = 1) { markers_ -= markers; }
    // Whether the open round is to close now: every marker answered.
    bool Finished() const { return state_ == State::Open && markers_ == 0; }
    void Close() { state_ = State::Closing; }
    // The lock has been given back after a round.
    void Ended() {
        ++done_;
        state_ = State::Closed;
    }

    bool InRound() const { return state_ == State::Open || state_ == State::Closing; }
    bool Asking() const { return state_ == State::Asking; }
    bool Closed() const { return state_ == State::Closed; }
    std::uint64_t Current() const { return round_; }  // the latest round opened (0: none yet)
    std::uint64_t Done() const { return done_; }      // rounds ended

private:
    enum class State { Closed, Asking, Open, Closing } state_ = State::Closed;
    std::size_t taken_ = 0, markers_ = 0;
    std::uint64_t round_ = 0, done_ = 0;
};

}  // namespace emux
