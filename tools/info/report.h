// How orb-egl-info prints: a line per step, its label in a column, and a
// failed step with what it means, its usual cause and the exit status.
#pragma once

#include <string>

#include "steps.h"

namespace orbinfo {

void Line(const char *label, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Prints the failure of `step` and returns its exit status.
int Failed(Step step, const std::string &detail);

}  // namespace orbinfo
