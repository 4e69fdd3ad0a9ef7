#include "shared_area.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "emu_drm.h"

namespace emux {
namespace {

constexpr std::size_t kDrawableTableOffset = 128;  // after the two lock words and their padding
constexpr std::size_t kDrawableEntryBytes = 8;     // stamp, flags
constexpr std::uint32_t kLockBits = emudrm::kLockHeld | emudrm::kLockContended;
// How often Discard looks at the lock word again: the thread's progress is
// signalled, another party's taking of the lock is not.
constexpr auto kRecheck = std::chrono::milliseconds(1);
// How long the lock is left to the parties that waited through a hold for
// changes (one of them may have died waiting), and how often the lock word
// is looked at meanwhile.
constexpr auto kLetIn = std::chrono::milliseconds(10);
constexpr auto kLetInStep = std::chrono::microseconds(100);

std::uint32_t LockWord() {
    auto *area = static_cast<std::uint32_t *>(emudrm::SharedArea());
    return area ? std::atomic_ref<std::uint32_t>(*area).load() : 0;
}

// Until a party that waited took the lock just given back (the word then
// names its context), none waits any more, or kLetIn has passed.
void LetWaitersIn() {
    const auto end = std::chrono::steady_clock::now() + kLetIn;
    while (emudrm::LockWaiters() > 0 && (LockWord() & ~kLockBits) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(kLetInStep);
}

}  // namespace

SharedAreaWriter::SharedAreaWriter(std::uint32_t context) : context_(context), thread_([this] { Run(); }) {}

SharedAreaWriter::~SharedAreaWriter() {
    Discard();
    {
        std::lock_guard lock(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void SharedAreaWriter::Post(std::uint32_t index, std::uint32_t stamp) {
    {
        std::lock_guard lock(mu_);
        queue_[index] = stamp;
    }
    cv_.notify_all();
}

void SharedAreaWriter::Settle() {
    std::unique_lock lock(mu_);
    // Once handed over, the lock is the thread's: the words are written at once.
    cv_.wait(lock, [&] {
        return (queue_.empty() && (state_ == State::Idle || state_ == State::Changes)) || state_ == State::Behind ||
               (state_ == State::Next && emudrm::WaitsAsNextHolder(context_));
    });
}

void SharedAreaWriter::Discard() {
    std::unique_lock lock(mu_);
    queue_.clear();
    while (state_ != State::Idle) {
        if (state_ == State::Changes) endChanges_ = true;
        cv_.notify_all();
        std::uint32_t word = LockWord();
        bool waiting = state_ == State::Behind || (state_ == State::Next && emudrm::WaitsAsNextHolder(context_));
        if (waiting && (word & emudrm::kLockHeld)) emudrm::ReleaseLock(word & ~kLockBits);
        cv_.wait_for(lock, kRecheck);
    }
}

void SharedAreaWriter::Run() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return quit_ || !queue_.empty() || changes_; });
        if (quit_) return;
        state_ = State::Asking;
        lock.unlock();
        emudrm::Turn turn = emudrm::QueueForLock(context_);
        lock.lock();
        if (turn != emudrm::Turn::Held) {
            state_ = turn == emudrm::Turn::Next ? State::Next : State::Behind;
            cv_.notify_all();
            lock.unlock();
            // Not the next holder only while another party is: the words
            // then wait behind it as anyone's would.
            if (turn == emudrm::Turn::Next)
                emudrm::AwaitLock(context_);
            else
                emudrm::TakeLock(context_);
            lock.lock();
        }
        state_ = State::Holding;
        Write();
        const bool changes = bool(changes_);
        if (changes) HoldUntilChangesEnd(lock);
        // Asked for again at once, the lock would come to this thread
        // before the parties that waited through the changes.
        const bool waited = changes && emudrm::LockWaiters() > 0;
        lock.unlock();
        emudrm::ReleaseLock(context_);
        lock.lock();
        state_ = State::Idle;
        cv_.notify_all();
        if (!waited) continue;
        lock.unlock();
        LetWaitersIn();
        lock.lock();
    }
}

void SharedAreaWriter::HoldUntilChangesEnd(std::unique_lock<std::mutex> &lock) {
    state_ = State::Changes;
    std::exchange(changes_, nullptr)();
    cv_.notify_all();
    for (bool end = false; !end;) {
        cv_.wait(lock, [&] { return quit_ || endChanges_ || !queue_.empty(); });
        end = quit_ || endChanges_;
        Write();
        cv_.notify_all();
    }
    endChanges_ = false;
}

void SharedAreaWriter::HoldForChanges(std::function<void()> held) {
    {
        std::lock_guard lock(mu_);
        changes_ = std::move(held);
    }
    cv_.notify_all();
}

void SharedAreaWriter::EndChanges() {
    std::unique_lock lock(mu_);
    changes_ = nullptr;
    if (state_ != State::Changes) return;
    endChanges_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return state_ != State::Changes; });
}

void SharedAreaWriter::Write() {
    auto *area = static_cast<std::uint8_t *>(emudrm::SharedArea());
    for (const auto &[index, stamp] : queue_) {
        if (!area || kDrawableTableOffset + kDrawableEntryBytes * (index + 1) > emudrm::kSharedAreaBytes) continue;
        auto *word = reinterpret_cast<std::uint32_t *>(area + kDrawableTableOffset + kDrawableEntryBytes * index);
        std::atomic_ref<std::uint32_t>(*word).store(stamp, std::memory_order_release);
    }
    queue_.clear();
}

}  // namespace emux
