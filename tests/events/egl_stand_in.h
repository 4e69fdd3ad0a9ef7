// The test's stand-in "libEGL.so" (egl_stand_in.c) and how to tell it apart.
#pragma once

#include <cstdlib>
#include <string>

// The stand-in's one function and what it returns.
inline constexpr const char *kStandInSymbol = "orb_egl_stand_in";
inline constexpr int kStandInValue = 0x0E61;

// ctest puts the stand-in's directory first on the loader's path; run any
// other way, "libEGL.so" would be whatever the machine has.
inline bool StandInFirstOnLibraryPath() {
    const char *path = std::getenv("LD_LIBRARY_PATH");
    const std::string dir = ORB_TEST_EGL_DIR;
    return path && std::string(path).compare(0, dir.size(), dir) == 0 &&
           (path[dir.size()] == '\0' || path[dir.size()] == ':');
}
