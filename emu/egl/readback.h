// Reading the frame the program rendered out of Mesa's pbuffer into the
// HAL's render target, top row first, in the render target's format, with
// a GLES or a desktop OpenGL context current.  The GL state the read
// touches (the read framebuffer and, on GL 3 and GLES 3, its read buffer
// and the pixel-pack buffer; the pack settings, GL_MESA_pack_invert's
// included; desktop GL's pixel transfer of a compatibility profile) is the
// program's again afterwards.  On the thread the surface is current on.
#pragma once

#include "records.h"

namespace emuegl {

bool ReadFrame(Context &c, Surface &s);

}  // namespace emuegl
