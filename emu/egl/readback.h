// Reading the frame the program rendered out of Mesa's pbuffer into the
// HAL's render target, top row first, in the render target's format.  The
// GL state the read touches (the read framebuffer and, on GLES 3, its read
// buffer, the pixel-pack buffer and the pack settings) is the program's
// again afterwards.  On the thread the surface is current on.
#pragma once

#include "records.h"

namespace emuegl {

bool ReadFrame(Context &c, Surface &s);

}  // namespace emuegl
