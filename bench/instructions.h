// Instructions per frame, counted by callgrind: the comparison runs itself
// again under valgrind for one path, collecting only inside PresentFrames
// (and inside the memcpy reference of the CPU copy), and splits the count
// by the object the code lives in.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "figures.h"
#include "paths.h"

namespace bench {

// Whether valgrind is on PATH.
bool HaveValgrind();

// Runs `self --instructions PATH --size WxH --frames N` under callgrind
// and fills the
// instruction figures of `f` (and its copy ratio for the legacy and
// fallback paths).  A failure is noted in f.failure.
void MeasureInstructions(Figures &f, const std::string &self, const demo::PathInfo &path, int width, int height,
                         unsigned frames);

// The child's side: presents `frames` frames of the path on an emulated
// platform of its own, then (legacy, fallback) copies the same rows as
// the path's CPU copy with memcpy as many times.  Returns the exit status.
int PresentForInstructions(const demo::PathInfo &path, int width, int height, unsigned frames);

// Costs of a callgrind output file (event Ir) by object and by function:
// each function's own instructions and those of the memcpy / memmove
// calls it makes.
struct CallgrindCosts {
    std::map<std::string, std::uint64_t> selfByObject, selfByFunction, memoryCopyByObject, memoryCopyByFunction;
};
CallgrindCosts ParseCallgrind(const std::string &text);

}  // namespace bench
