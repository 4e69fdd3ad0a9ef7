// A program the command tests start, read to its end: what it writes on
// standard output and error, how it ends and how long it takes.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "child_process.h"

struct Ending {
    bool ended = false;  // within the time given
    int status = -1;     // its wait status
    double seconds = 0;
    std::string output;  // what it wrote, on both streams when spawned so
};

// Reads `child` to its end, for `seconds` at the most (it is killed then).
inline Ending ReadToTheEnd(Child &child, double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Ending e;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{child.out, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(child.out, buffer, sizeof buffer);
        if (n <= 0) {
            e.ended = true;
            break;
        }
        e.output.append(buffer, std::size_t(n));
    }
    if (e.ended) e.status = child.Wait();  // else the child's destructor kills it
    e.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return e;
}

inline bool ExitedWith(const Ending &e, int code) {
    return e.ended && WIFEXITED(e.status) && WEXITSTATUS(e.status) == code;
}
