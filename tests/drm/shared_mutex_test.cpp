// The mutex that guards the emulated platform's shared bookkeeping (the DRM
// device's, the HAL's video memory): a process killed while it holds it
// does not leave every other process waiting for good.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>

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

}  // namespace
