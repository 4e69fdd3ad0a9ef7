#include "worker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace emux {

Worker::Worker(int controlFd, std::function<void()> events) : controlFd_(controlFd), events_(std::move(events)) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw std::runtime_error("emulated X server: eventfd");
    thread_ = std::thread([this] { Run(); });
}

Worker::~Worker() {
    {
        std::lock_guard lock(mu_);
        quit_ = true;
    }
    Wake();
    thread_.join();
    close(wake_);
}

void Worker::Wake() {
    std::uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0 && errno != EAGAIN) std::perror("emulated X server: wake its driver");
}

void Worker::Post(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
    }
    Wake();
}

void Worker::Hold(std::function<void()> held) {
    {
        std::lock_guard lock(mu_);
        holding_ = true;
        held_ = std::move(held);
    }
    Wake();
}

void Worker::Release() {
    {
        std::lock_guard lock(mu_);
        holding_ = false;
    }
    Wake();
}

std::function<void()> Worker::Next(bool *holding) {
    std::lock_guard lock(mu_);
    *holding = holding_;
    if (holding_) return std::exchange(held_, nullptr);
    if (jobs_.empty()) return nullptr;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

void Worker::Run() {
    bool eventsDue = false;
    for (;;) {
        bool holding;
        {
            std::lock_guard lock(mu_);
            if (quit_) return;
            holding = holding_;
        }
        // While held, the control connection is not looked at: its events
        // wait, as would any job.
        pollfd fds[2] = {{wake_, POLLIN, 0}, {controlFd_, short(holding ? 0 : POLLIN), 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("emulated X server: its driver's poll");
            return;
        }
        std::uint64_t count;
        if (fds[0].revents && read(wake_, &count, sizeof count) < 0 && errno != EAGAIN)
            std::perror("emulated X server: its driver's wake-up");
        // A job's round trips may have brought events in that the poll
        // does not show: they are looked at after every run of jobs.
        eventsDue = eventsDue || fds[1].revents != 0;
        while (auto next = Next(&holding)) {
            next();
            eventsDue = true;
        }
        if (eventsDue && !holding) {  // they ask Xvfb too: not while held
            events_();
            eventsDue = false;
        }
    }
}

}  // namespace emux
