/*
 * Measures how many X round trips per second a display answers, and compares a plain Xvfb with the
 * emulated server in front of it. Each display gets its own connection, one unmeasured run and
 * then several timed ones, of which the fastest counts. A rate of 0 stands for a failed connection
 * and is carried through to the printed row.
 */
#include "round_trips.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <X11/Xlib.h>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 500;       // round trips between two readings of the clock
constexpr int kRuns = 3;          // the best of these
constexpr double kRunSeconds = 0.5;

// The clock is read only after a full batch, so a run overshoots its time by up to one batch. The
// rate is taken over the time really spent.
double OneRun(Display *dpy) {
    Window root = DefaultRootWindow(dpy), rootReturn, child;
    int rootX, rootY, x, y;
    unsigned mask;
    long count = 0;
    const auto start = Clock::now();
    double seconds = 0;
    while (seconds < kRunSeconds) {
        // XQueryPointer returns only once its reply is in, so requests cannot pile up in Xlib's
        // buffer.
        for (int i = 0; i < kBatch; ++i) XQueryPointer(dpy, root, &rootReturn, &child, &rootX, &rootY, &x, &y, &mask);
        count += kBatch;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return double(count) / seconds;
}

std::string Row(const char *where, const std::string &display, double perSecond, double xvfb) {
    char line[160];
    if (perSecond <= 0) {
        std::snprintf(line, sizeof line, "%-28s %-10s %14s\n", where, display.c_str(), "FAILED: no connection");
    } else {
        // Without a rate for Xvfb the ratio is printed as 0.00.
        std::snprintf(line, sizeof line, "%-28s %-10s %12.0f/s (%.2f)\n", where, display.c_str(), perSecond,
                      xvfb > 0 ? perSecond / xvfb : 0.0);
    }
    return line;
}

}  // namespace

double RoundTripsPerSecond(const std::string &display) {
    Display *dpy = XOpenDisplay(display.c_str());
    if (!dpy) return 0;
    OneRun(dpy);  // warm-up: the connection's buffers and both sides' caches
    double best = 0;
    for (int i = 0; i < kRuns; ++i) best = std::max(best, OneRun(dpy));
    XCloseDisplay(dpy);
    return best;
}

std::string RoundTripTable(const emux::XServer &server) {
    const double xvfb = RoundTripsPerSecond(server.XvfbDisplayName());
    const double here = RoundTripsPerSecond(server.DisplayName());
    std::string out = "round trips one at a time (QueryPointer, as x11perf -pointer); in brackets the ratio to Xvfb's\n";
    out += Row("plain Xvfb", server.XvfbDisplayName(), xvfb, xvfb);
    out += Row("through the emulated server", server.DisplayName(), here, xvfb);
    return out;
}

}  // namespace bench
