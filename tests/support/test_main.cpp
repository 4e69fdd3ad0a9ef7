// main() of the test programs, with a per-test watchdog: a reply that never
// comes hangs Xlib forever, so a test that runs too long fails the program
// with its name instead of stalling the suite.  ORB_TEST_TIMEOUT (seconds,
// default 60) sets the limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

class Watchdog : public ::testing::EmptyTestEventListener {
public:
    explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { Watch(); }) {}
    ~Watchdog() override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    void OnTestStart(const ::testing::TestInfo &info) override {
        std::lock_guard<std::mutex> lock(mu_);
        name_ = std::string(info.test_suite_name()) + "." + info.name();
        deadline_ = std::chrono::steady_clock::now() + limit_;
        armed_ = true;
        cv_.notify_all();
    }
    void OnTestEnd(const ::testing::TestInfo &) override {
        std::lock_guard<std::mutex> lock(mu_);
        armed_ = false;
        cv_.notify_all();
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(mu_);
        while (!quit_) {
            if (!armed_) {
                cv_.wait(lock);
            } else if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
                       std::chrono::steady_clock::now() >= deadline_) {
                std::fprintf(stderr, "\nwatchdog: %s did not finish within %lld s\n", name_.c_str(),
                             static_cast<long long>(limit_.count()));
                std::fflush(stderr);
                _exit(3);
            }
        }
    }

    std::chrono::seconds limit_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string name_;
    std::chrono::steady_clock::time_point deadline_;
    bool armed_ = false, quit_ = false;
    std::thread thread_;
};

}  // namespace

int main(int argc, char **argv) {
    // GoogleTest's captured streams go to the test's own folder in the build
    // tree: a test the watchdog ends would leave its file in /tmp.
    setenv("TEST_TMPDIR", "./", 0);
    ::testing::InitGoogleTest(&argc, argv);
    long seconds = 60;
    if (const char *s = std::getenv("ORB_TEST_TIMEOUT")) seconds = std::strtol(s, nullptr, 10);
    if (seconds <= 0) seconds = 60;
    auto *watchdog = new Watchdog(std::chrono::seconds(seconds));
    ::testing::UnitTest::GetInstance()->listeners().Append(watchdog);  // owned by GoogleTest
    return RUN_ALL_TESTS();
}
