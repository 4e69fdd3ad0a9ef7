// Locking, unlocking and releasing video-memory nodes through the HAL.
#include "hal_fixture.h"
#include "kw_hal_user_dri.h"

namespace {

using orbemu::Op;

// The tests hold no state between them: each gets its own video memory from ImportNew, calls the
// node helpers on it, and then asks the emulator what happened (lock state, call counts, pending
// GPU work). Unlocking and freeing are judged only that way, as the tests read no status from
// those helpers.
class VideoNodeTest : public HalTest {};

// Both sentinels are nonzero, so a refused lock that clears its outputs is caught as well as one
// that stores an address in them.
kwtPOINTER const kUntouchedMemory = reinterpret_cast<kwtPOINTER>(0x5a5a5a5a);
constexpr kwtUINT32 kUntouchedAddress = 0xdeadbeef;

TEST_F(VideoNodeTest, LockYieldsTheNodesGpuAndCpuAddresses) {
    auto m = ImportNew(8192);
    kwtUINT32 address = 0;
    kwtPOINTER memory = nullptr;
    ASSERT_EQ(_LockVideoNode(m.node, &address, &memory), kwvSTATUS_OK);
    EXPECT_EQ(address, orbemu::VideoMemoryGpuAddress(m.name));
    EXPECT_EQ(memory, orbemu::Node(m.node)->cpu);
    EXPECT_TRUE(orbemu::VideoMemoryLocked(m.name));

    // The CPU pointer is this process's view of the owner's memory.
    static_cast<std::uint8_t *>(memory)[100] = 0x77;
    // The byte goes in through the node's mapping and comes out by the memory's name, so a private
    // copy handed out by the lock would fail here.
    EXPECT_EQ(orbemu::VideoMemoryBytes(m.name)[100], 0x77);
}

TEST_F(VideoNodeTest, RefusedLockLeavesOutputsAndReturnsTheHalStatus) {
    auto m = ImportNew(4096);
    struct Case {
        const char *what;
        kwtUINT32 node;
        kweSTATUS injected;  // 0: none
        kweSTATUS expected;
    } cases[] = {
        {"node already locked", m.node, kwvSTATUS_MEMORY_LOCKED, kwvSTATUS_MEMORY_LOCKED},
        {"HAL out of resources", m.node, kwvSTATUS_OUT_OF_RESOURCES, kwvSTATUS_OUT_OF_RESOURCES},
        {"unknown node", m.node + 1000, kweSTATUS(0), kwvSTATUS_INVALID_OBJECT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A zero status injects nothing: in the last row the HAL itself has to refuse a handle
        // this test never imported.
        if (c.injected) orbemu::FailNext(Op::Lock, c.injected);
        kwtUINT32 address = kUntouchedAddress;
        kwtPOINTER memory = kUntouchedMemory;
        EXPECT_EQ(_LockVideoNode(c.node, &address, &memory), c.expected);
        EXPECT_EQ(address, kUntouchedAddress);
        EXPECT_EQ(memory, kUntouchedMemory);
        // This holds in the "already locked" row too, because only the status is injected there
        // and the node was never really locked. The unknown-node row shows that the neighbouring
        // real node was not locked by mistake.
        EXPECT_FALSE(orbemu::VideoMemoryLocked(m.name));
    }
}

TEST_F(VideoNodeTest, SecondLockOfALockedNodeAnswersMemoryLocked) {
    auto m = ImportNew(4096);
    kwtUINT32 address;
    kwtPOINTER memory;
    ASSERT_EQ(_LockVideoNode(m.node, &address, &memory), kwvSTATUS_OK);
    kwtUINT32 again = kUntouchedAddress;
    kwtPOINTER againMemory = kUntouchedMemory;
    // Nothing is injected here, unlike in the test above: the HAL refuses because the first lock
    // is still held.
    EXPECT_EQ(_LockVideoNode(m.node, &again, &againMemory), kwvSTATUS_MEMORY_LOCKED);
    EXPECT_EQ(again, kUntouchedAddress);

    // The callers' recovery: unlock, then lock again.
    _UnlockVideoNode(m.node);
    EXPECT_EQ(_LockVideoNode(m.node, &again, &againMemory), kwvSTATUS_OK);
    // Relocking gives the GPU address of the first lock, so the recovery does not move the memory.
    EXPECT_EQ(again, address);
}

TEST_F(VideoNodeTest, SynchronousUnlockTakesEffectAtOnce) {
    auto m = ImportNew(4096);
    kwtUINT32 address;
    kwtPOINTER memory;
    ASSERT_EQ(_LockVideoNode(m.node, &address, &memory), kwvSTATUS_OK);
    _UnlockVideoNode(m.node);
    EXPECT_FALSE(orbemu::VideoMemoryLocked(m.name));
    // The unlock was complete when the HAL answered, so nothing is left to hand to the GPU's
    // queue.
    EXPECT_EQ(orbemu::Calls(Op::ScheduleEvent), 0u);
}

TEST_F(VideoNodeTest, PendingUnlockCompletesThroughAScheduledEventAtTheNextCommit) {
    // The settings are read, changed in one field and written back, which keeps the others as the
    // fixture left them.
    auto settings = orbemu::GetSettings();
    settings.asyncUnlock = true;
    orbemu::SetSettings(settings);
    auto m = ImportNew(4096);
    kwtUINT32 address;
    kwtPOINTER memory;
    ASSERT_EQ(_LockVideoNode(m.node, &address, &memory), kwvSTATUS_OK);

    _UnlockVideoNode(m.node);
    EXPECT_TRUE(orbemu::VideoMemoryLocked(m.name)) << "the GPU may still use the memory";
    // Exactly one event stands for the unlock, and until a commit carries it out the memory stays
    // locked.
    EXPECT_EQ(orbemu::Calls(Op::ScheduleEvent), 1u);
    EXPECT_EQ(orbemu::PendingGpuWork(), 1u);

    // Carried out when the GPU passes it; were the event still asynchronous,
    // the HAL would answer it pending again and the node would stay locked.
    ASSERT_EQ(kwoHAL_Commit(nullptr, kwvFALSE), kwvSTATUS_OK);
    EXPECT_FALSE(orbemu::VideoMemoryLocked(m.name));
    EXPECT_EQ(orbemu::PendingGpuWork(), 0u);
}

TEST_F(VideoNodeTest, FailedUnlockSchedulesNothing) {
    auto settings = orbemu::GetSettings();
    settings.asyncUnlock = true;  // a successful unlock would be scheduled
    orbemu::SetSettings(settings);
    struct Case {
        const char *what;
        // Op::Count_ marks the row without an injected failure; there the HAL refuses by itself,
        // as the node was never locked.
        Op op;  // where the failure is injected
        bool lockFirst;
    } cases[] = {
        {"device control refused", Op::DeviceControl, true},
        {"unlock answered with a negative status", Op::Unlock, true},
        {"node not locked", Op::Count_, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Call counts and pending work must start from zero in each row, or the checks for none
        // would see the previous row's. The settings go in after the reset so that asynchronous
        // unlocking is on whatever the reset does to them.
        orbemu::Reset();
        orbemu::SetSettings(settings);
        auto m = ImportNew(4096);
        kwtUINT32 address;
        kwtPOINTER memory;
        if (c.lockFirst) {
            ASSERT_EQ(_LockVideoNode(m.node, &address, &memory), kwvSTATUS_OK);
        }
        // The failure is set up only after the lock has succeeded; set earlier, it could be used
        // up by the HAL calls of the lock itself.
        if (c.op != Op::Count_) orbemu::FailNext(c.op, kwvSTATUS_INVALID_OBJECT);
        _UnlockVideoNode(m.node);
        EXPECT_EQ(orbemu::Calls(Op::ScheduleEvent), 0u);
        EXPECT_EQ(orbemu::PendingGpuWork(), 0u);
        // A failed unlock changes nothing: the memory is still locked in the first two rows and
        // still unlocked in the third.
        EXPECT_EQ(orbemu::VideoMemoryLocked(m.name), c.lockFirst);
    }
}

// Where a handle goes right after its unlock, the unlock passes first: one
// the HAL leaves pending is queued with the release behind it, and both
// are submitted at once.
TEST_F(VideoNodeTest, UnlockAndFreeLetsTheUnlockPassBeforeTheHandleGoes) {
    struct Case {
        const char *what;
        bool asyncUnlock;
        bool scheduleRefused;
        // In the pending row the two events are the unlock and the release. Its two unlocks are
        // the one answered as pending and the one carried out from the queue; in the refused row
        // the second is made directly instead.
        std::uint64_t scheduled, unlocks;  // events queued, unlocks the HAL carried out or answered
    } cases[] = {
        {"an unlock taking effect at once", false, false, 0, 1},
        {"an unlock left pending", true, false, 2, 2},
        {"an unlock left pending that the HAL will not queue: made at once", true, true, 0, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        orbemu::Reset();
        auto settings = orbemu::GetSettings();
        settings.asyncUnlock = c.asyncUnlock;
        orbemu::SetSettings(settings);
        auto m = ImportNew(4096);
        kwtUINT32 address;
        kwtPOINTER memory;
        ASSERT_EQ(_LockVideoNode(m.node, &address, &memory), kwvSTATUS_OK);
        if (c.scheduleRefused) orbemu::FailNext(Op::ScheduleEvent, kwvSTATUS_OUT_OF_RESOURCES);

        UnlockAndFreeVideoNode(m.node);
        EXPECT_FALSE(orbemu::VideoMemoryLocked(m.name));
        EXPECT_FALSE(orbemu::Node(m.node)) << "released, after its unlock";
        // The test never commits, so an empty queue shows that the helper submitted its own
        // events.
        EXPECT_EQ(orbemu::PendingGpuWork(), 0u);
        // A refused attempt is counted as a call too, hence the subtraction: the last row makes
        // one call, and 1 - 1 = 0 events were queued. It also shows that the release is not queued
        // once the unlock was refused.
        EXPECT_EQ(orbemu::Calls(Op::ScheduleEvent) - (c.scheduleRefused ? 1 : 0), c.scheduled);
        EXPECT_EQ(orbemu::Calls(Op::Unlock), c.unlocks);
        EXPECT_EQ(orbemu::Calls(Op::Release), 1u);
    }
}

TEST_F(VideoNodeTest, FreeDropsOneReferenceAndTheLastUnmaps) {
    auto m = ImportNew(4096);
    kwtUINT32 again = 0;
    ASSERT_EQ(kwoHAL_ImportVideoMemory(m.name, &again), kwvSTATUS_OK);
    EXPECT_EQ(again, m.node) << "importing a held name yields the same handle";
    // ImportNew took the first reference and the second import another, so it takes two frees to
    // let the handle go.
    EXPECT_EQ(orbemu::Node(m.node)->refs, 2);

    _FreeVideoNode(m.node);
    ASSERT_TRUE(orbemu::Node(m.node));
    EXPECT_EQ(orbemu::Node(m.node)->refs, 1);
    _FreeVideoNode(m.node);
    EXPECT_FALSE(orbemu::Node(m.node));
    EXPECT_EQ(orbemu::LiveHandles(), 0u);

    _FreeVideoNode(m.node);  // a stale node is refused by the HAL, harmlessly
    // All three frees reach the HAL and count: the first leaves one reference, the second none,
    // and the third is refused.
    EXPECT_EQ(orbemu::Calls(Op::Release), 3u);
    // The owner's memory is unaffected.
    EXPECT_EQ(orbemu::VideoMemoryBytes(m.name).size(), 4096u);
}

}  // namespace
