// A program that starts the emulated X server, prints "display :M" (its
// own display) and "xvfb :N" (Xvfb's) once it is up, and waits to be killed: the tests of how Xvfb ends
// with the program that started it kill it.  With "neighbours" it first
// starts the window and compositing managers on the server and prints
// "managed" once they manage it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "emu_xserver.h"
#include "neighbours.h"

int main(int argc, char **argv) {
    emux::XServer server;
    std::vector<emux::ReapedProgram> neighbours;
    if (argc > 1 && std::strcmp(argv[1], "neighbours") == 0) {
        for (auto n : {emux::Neighbour::WindowManager, emux::Neighbour::CompositingManager})
            neighbours.push_back(emux::StartNeighbour(n, server.DisplayName()));
        std::printf("managed\n");
    }
    std::printf("display %s\nxvfb %s\n", server.DisplayName().c_str(), server.XvfbDisplayName().c_str());
    std::fflush(stdout);
    for (;;) pause();
}
