// Pixels between a Mesa surface and memory, moved by a GLES 3 context of
// this library's own, made without a config so that it renders to any
// surface: the program's contexts and their state are left as they are,
// and the calling thread's binding (ThisThread) is Mesa's again afterwards.
// Rows top first, each pixel an A8R8G8B8 word.  False when Mesa refuses
// (a surface current on another thread, say).
#pragma once

#include <cstdint>
#include <vector>

#include "records.h"

namespace emuegl {

bool ReadSurface(EGLSurface surface, unsigned width, unsigned height, std::vector<std::uint32_t> &argb);
bool WriteSurface(EGLSurface surface, unsigned width, unsigned height, const std::vector<std::uint32_t> &argb);

}  // namespace emuegl
