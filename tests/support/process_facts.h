// What a test reads of its own process from /proc: open descriptors and the
// memory figures of /proc/self/status.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <fstream>
#include <string>

inline std::size_t OpenDescriptors() {
    std::size_t n = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++n;
        closedir(dir);
    }
    return n;
}

// A "VmRSS:"-like field of /proc/self/status, in kB; 0 when absent.
inline std::size_t StatusKilobytes(const char *field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix(field);
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0) return std::stoul(line.substr(prefix.size()));
    return 0;
}
