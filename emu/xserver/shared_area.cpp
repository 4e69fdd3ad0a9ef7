#include "shared_area.h"

#include <atomic>
#include <chrono>

#include "emu_drm.h"

namespace emux {
namespace {

constexpr std::size_t kDrawableTableOffset = 128;  // after the two lock words and their padding
constexpr std::size_t kDrawableEntryBytes = 8;     // stamp, flags
constexpr std::uint32_t kLockBits = emudrm::kLockHeld | emudrm::kLockContended;
// How often a wait looks at the lock word again: the thread's progress is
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

// Held with another context, or with the server's while the thread has no
// work (a test standing in for the server).
bool SharedAreaWriter::HeldByAnother() const {
    std::uint32_t word = LockWord();
    if (!(word & emudrm::kLockHeld)) return false;
    return (word & ~kLockBits) != context_ || !busy_;
}

void SharedAreaWriter::Settle() {
    std::unique_lock lock(mu_);
    while ((!queue_.empty() || busy_) && !HeldByAnother()) cv_.wait_for(lock, kRecheck);
}

void SharedAreaWriter::Discard() {
    std::unique_lock lock(mu_);
    queue_.clear();
    while (busy_) {
        std::uint32_t word = LockWord();
        if ((word & emudrm::kLockHeld) && (word & ~kLockBits) != context_) emudrm::ReleaseLock(word & ~kLockBits);
        cv_.wait_for(lock, kRecheck);
    }
}

void SharedAreaWriter::Run() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
        if (quit_) return;
        busy_ = true;
        // Taking the server's own context while a stand-in holds it would
        // return at once without the lock: wait for the stand-in instead.
        while ((LockWord() & (emudrm::kLockHeld | ~kLockBits)) == (emudrm::kLockHeld | context_))
            cv_.wait_for(lock, kRecheck);
        lock.unlock();
        emudrm::TakeLock(context_);
        lock.lock();
        auto *area = static_cast<std::uint8_t *>(emudrm::SharedArea());
        for (const auto &[index, stamp] : queue_) {
            if (!area || kDrawableTableOffset + kDrawableEntryBytes * (index + 1) > emudrm::kSharedAreaBytes) continue;
            auto *word = reinterpret_cast<std::uint32_t *>(area + kDrawableTableOffset + kDrawableEntryBytes * index);
            std::atomic_ref<std::uint32_t>(*word).store(stamp, std::memory_order_release);
        }
        queue_.clear();
        lock.unlock();
        emudrm::ReleaseLock(context_);
        lock.lock();
        busy_ = false;
        cv_.notify_all();
    }
}

}  // namespace emux
