// The mutex that guards the emulated platform's shared bookkeeping (the DRM
// device's, the HAL's video memory): a process killed while it holds it
// does not leave every other process waiting for good.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "drm_fixture.h"
#include "shared_memory.h"

namespace {

using emushared::SharedMutex;

TEST(SharedMutexTest, AMutexWhoseHolderWasKilledIsTakenOverByAWaiter) {
    void *page = mmap(nullptr, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto *mu = new (page) SharedMutex{};
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        mu->lock();
        if (write(held[1], "h", 1) != 1) _exit(1);
        pause();  // holding it, until killed
        _exit(0);
    }
    Child child(pid);
    char h = 0;
    ASSERT_EQ(read(held[0], &h, 1), 1);

    auto taken = std::make_shared<std::atomic<bool>>(false);
    std::thread waiter([mu, taken] {
        mu->lock();
        *taken = true;
        mu->unlock();
    });
    EXPECT_FALSE(taken->load()) << "taken while its holder lives";
    kill(pid, SIGKILL);
    bool tookOver = Eventually([&] { return taken->load(); });
    if (!tookOver) waiter.detach();  // a failed test: leave it waiting
    ASSERT_TRUE(tookOver);
    waiter.join();
    mu->lock();  // and it works as a mutex again
    mu->unlock();
    close(held[0]);
    close(held[1]);
    munmap(page, sizeof(SharedMutex));
}

// Sleepers killed in their sleep leave no mark: once the holder lets go, a
// lone holder's word is its thread id alone, so its unlock wakes nobody.
TEST(SharedMutexTest, SleepersKilledInTheirSleepLeaveNothingBehind) {
    void *page = mmap(nullptr, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto *mu = new (page) SharedMutex{};
    auto word = [mu] { return std::atomic_ref<std::uint32_t>(mu->word).load(); };
    int held[2], release[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        mu->lock();
        char go = 0;
        if (write(held[1], "h", 1) != 1 || read(release[0], &go, 1) != 1) _exit(1);
        mu->unlock();
        _exit(0);
    }
    Child holding(holder);
    char h = 0;
    ASSERT_EQ(read(held[0], &h, 1), 1);
    {
        std::vector<std::unique_ptr<Child>> sleepers;
        for (int i = 0; i < 3; ++i) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                mu->lock();
                _exit(0);
            }
            sleepers.push_back(std::make_unique<Child>(pid));
        }
        ASSERT_TRUE(Eventually([&] { return (word() & SharedMutex::kSleepers) != 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all of them asleep
    }  // killed
    ASSERT_EQ(write(release[1], "g", 1), 1);
    ASSERT_TRUE(holding.ExitsWith(0));
    EXPECT_EQ(word(), 0u);
    mu->lock();
    EXPECT_EQ(word(), std::uint32_t(gettid()));
    mu->unlock();
    EXPECT_EQ(word(), 0u);
    for (int fd : {held[0], held[1], release[0], release[1]}) close(fd);
    munmap(page, sizeof(SharedMutex));
}

}  // namespace
