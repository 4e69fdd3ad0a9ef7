// A DRI client in a process of its own, as far as the hardware lock goes:
// it takes the lock with the context it is given and gives it back as its
// standard input says, one command a line, and answers each:
//   take     -> "held"      once it holds the lock
//   release  -> "released"
//   stamp N  -> "stamp S"   entry N of the shared area's drawable table
// It ends at the end of its input, giving back the lock if it holds it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emu_drm.h"

namespace {

constexpr std::size_t kDrawableTableOffset = 128, kDrawableEntryBytes = 8;

std::uint32_t StampOf(unsigned index) {
    auto *area = static_cast<const std::uint8_t *>(emudrm::SharedArea());
    if (!area || kDrawableTableOffset + kDrawableEntryBytes * (index + 1) > emudrm::kSharedAreaBytes) return 0;
    return __atomic_load_n(reinterpret_cast<const std::uint32_t *>(area + kDrawableTableOffset +
                                                                    kDrawableEntryBytes * index),
                           __ATOMIC_ACQUIRE);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    const auto context = std::uint32_t(std::strtoul(argv[1], nullptr, 10));
    bool held = false;
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        unsigned index = 0;
        if (std::strncmp(line, "take", 4) == 0) {
            emudrm::TakeLock(context);
            held = true;
            std::printf("held\n");
        } else if (std::strncmp(line, "release", 7) == 0) {
            emudrm::ReleaseLock(context);
            held = false;
            std::printf("released\n");
        } else if (std::sscanf(line, "stamp %u", &index) == 1) {
            std::printf("stamp %u\n", unsigned(StampOf(index)));
        } else {
            std::printf("unknown\n");
        }
        std::fflush(stdout);
    }
    if (held) emudrm::ReleaseLock(context);
    return 0;
}
