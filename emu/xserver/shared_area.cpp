#include "shared_area.h"

#include <atomic>
#include <chrono>

#include "emu_drm.h"

namespace emux {
namespace {

constexpr std::size_t kDrawableTableOffset = 128;  // after the two lock words and their padding
constexpr std::size_t kDrawableEntryBytes = 8;     // stamp, flags
constexpr std::uint32_t kLockBits = emudrm::kLockHeld | emudrm::kLockContended;
// How often Discard looks at the lock word again: the thread's progress is
// signalled, another party's taking of the lock is not.
constexpr auto kRecheck = std::chrono::milliseconds(1);

std::uint32_t LockWord() {
    auto *area = static_cast<std::uint32_t *>(emudrm::SharedArea());
    return area ? std::atomic_ref<std::uint32_t>(*area).load() : 0;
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
        return (queue_.empty() && state_ == State::Idle) || state_ == State::Behind ||
               (state_ == State::Next && emudrm::WaitsAsNextHolder(context_));
    });
}

void SharedAreaWriter::Discard() {
    std::unique_lock lock(mu_);
    queue_.clear();
    while (state_ != State::Idle) {
        std::uint32_t word = LockWord();
        bool waiting = state_ == State::Behind || (state_ == State::Next && emudrm::WaitsAsNextHolder(context_));
        if (waiting && (word & emudrm::kLockHeld)) emudrm::ReleaseLock(word & ~kLockBits);
        cv_.wait_for(lock, kRecheck);
    }
}

void SharedAreaWriter::Run() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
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
        lock.unlock();
        emudrm::ReleaseLock(context_);
        lock.lock();
        state_ = State::Idle;
        cv_.notify_all();
    }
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
