// The rendering's objects a display hands out: fence syncs and EGL images,
// made on Mesa's surfaceless display and given to the program as Mesa's own
// handles (Mesa's GL takes an image by its handle).  Each display lists its
// own, so that a handle of another display, or one destroyed, is refused.
#pragma once

#include "records.h"

namespace emuegl {

// At eglTerminate, under the display's lock.
void DestroySyncs(Display &d);
void DestroyImages(Display &d);

}  // namespace emuegl
