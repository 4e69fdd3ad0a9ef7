// The animated test pattern the demo renders into the GPU's render target:
// eight colour bars over the upper part of the frame that move right by a
// few pixels every frame, and below them a band that shows the frame number
// in binary (16 cells, most significant bit first, lit cells light grey).
#pragma once

#include <cstdint>

#include "kw_types.h"

namespace demo {

// The colour of pixel (x, y) of frame `frame` in a width x height frame, as
// 0xRRGGBB.
std::uint32_t PatternColour(unsigned frame, unsigned x, unsigned y, unsigned width, unsigned height);

// Writes frame `frame` of the pattern over the whole window of `target`, a
// surface of the emulated HAL (through its CPU mapping, in the surface's
// pixel format).  False when the surface cannot be described or mapped.
bool RenderPattern(kwoSURF target, unsigned frame);

}  // namespace demo
