// A program that starts the emulated X server, prints "xvfb :N" (Xvfb's
// display) once it is up, and waits to be killed: the tests of how Xvfb ends
// with the program that started it kill it.
#include <unistd.h>

#include <cstdio>

#include "emu_xserver.h"

int main() {
    emux::XServer server;
    std::printf("xvfb %s\n", server.XvfbDisplayName().c_str());
    std::fflush(stdout);
    for (;;) pause();
}
