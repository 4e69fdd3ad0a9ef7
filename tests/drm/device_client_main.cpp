// The device client as a program of its own, which finds the emulated DRM
// device through its environment: device_client BUS-ID SHARED-AREA-HANDLE,
// talking over its standard input and output.
#include <cstdlib>

#include "device_client.h"

int main(int argc, char **argv) {
    if (argc != 3) return 64;
    return RunDeviceClient(argv[1], std::uint32_t(std::strtoul(argv[2], nullptr, 0)), 0, 1);
}
