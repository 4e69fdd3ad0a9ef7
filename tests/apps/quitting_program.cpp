// A program that ends as a video player does: Ctrl-C asks it to quit, and
// it winds down for a moment (a player closes its output) before it exits
// with a status of its own, 3; a second SIGINT meanwhile kills it, as
// mpv's does.  When its X server goes it exits with 5.  It says "ready"
// once it waits, and "quit" as it ends.
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

volatile sig_atomic_t asked = 0;

void AskToQuit(int) { asked = 1; }

}  // namespace

int main() {
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) return 1;
    XSetIOErrorHandler([](Display *) -> int { std::exit(5); });
    struct sigaction quit {};
    quit.sa_handler = AskToQuit;
    quit.sa_flags = SA_RESETHAND;  // the next one ends it
    sigemptyset(&quit.sa_mask);
    sigaction(SIGINT, &quit, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    while (!asked) {
        pollfd connection{ConnectionNumber(dpy), POLLIN, 0};
        if (poll(&connection, 1, 100) > 0) XSync(dpy, False);  // a broken connection calls the handler
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("quit\n");
    XCloseDisplay(dpy);
    return 3;
}
