// Threads that keep the processors busy while they live, as other programs
// of a loaded machine do: races that a quiet machine hides show.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

class BusyLoad {
public:
    explicit BusyLoad(int threads) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyLoad() {
        stop_ = true;
        for (std::thread &t : threads_) t.join();
    }
    BusyLoad(const BusyLoad &) = delete;
    BusyLoad &operator=(const BusyLoad &) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The load ORB_TEST_LOAD=N asks for (N busy threads), or none.
inline std::unique_ptr<BusyLoad> LoadAsAsked() {
    const char *n = std::getenv("ORB_TEST_LOAD");
    return n && std::atoi(n) > 0 ? std::make_unique<BusyLoad>(std::atoi(n)) : nullptr;
}
