// What orb-egl-info says of itself, written once: its --help and its
// manual page orb-egl-info(1) are both made from it.
#pragma once

#include <cstdio>

namespace orbinfo {

// The options, the exit statuses and a short description, wrapped to 80
// columns, as --help prints them.
void PrintHelp(std::FILE *out);

// The manual page in man(7) form, with the environment and an example too;
// `version` and `date` go into its title line.
void PrintManualPage(std::FILE *out, const char *version, const char *date);

}  // namespace orbinfo
