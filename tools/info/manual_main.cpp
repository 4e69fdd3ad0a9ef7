// orb_info_manual VERSION DATE FILE: writes orb-egl-info(1) into FILE, as the
// build installs it.
#include <cstdio>

#include "manual.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: orb_info_manual VERSION DATE FILE\n");
        return 2;
    }
    std::FILE *out = std::fopen(argv[3], "w");
    if (!out) {
        std::perror(argv[3]);
        return 1;
    }
    orbinfo::PrintManualPage(out, argv[1], argv[2]);
    return std::fclose(out) == 0 ? 0 : 1;
}
