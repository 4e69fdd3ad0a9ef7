// The emulated X driver's own thread.  Whatever asks Xvfb something on the
// control connection, or touches the driver's state, runs here as a job,
// one after another in the order posted, so that the proxy's thread never
// waits on Xvfb: it goes on relaying every connection, and holds back only
// what waits for a job's outcome.
//
// Server grabs: when a grab begins, Xvfb sets aside every client with a
// request waiting, a client impervious to grabs included, until the grab
// ends.  A control request caught so would wait for the grabbing client's
// ungrab, which may itself wait for the driver.  So the proxy forwards a
// GrabServer only while no job runs (Hold, then `held`), and lets jobs run
// again (Release) once Xvfb has answered a request sent after the grab: a
// control request is then never in Xvfb's hands as a grab begins.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace emux {

class Worker {
public:
    // `events` runs as a job whenever the control connection `controlFd`
    // has something to read, and after each run of jobs.
    Worker(int controlFd, std::function<void()> events);
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    void Post(std::function<void()> job);  // any thread
    // No job starts from now on; `held` runs on this thread once none runs.
    void Hold(std::function<void()> held);
    void Release();

private:
    void Run();
    void Wake();
    // The next thing to do: a job, the hold's callback, or nothing; and
    // whether the worker is held.
    std::function<void()> Next(bool *holding);

    const int controlFd_;
    const std::function<void()> events_;
    int wake_ = -1;
    std::mutex mu_;
    std::deque<std::function<void()>> jobs_;
    bool holding_ = false, quit_ = false;
    std::function<void()> held_;  // the hold's callback, until it ran
    std::thread thread_;
};

}  // namespace emux
