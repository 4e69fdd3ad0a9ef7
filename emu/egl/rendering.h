// The rendering's objects a display hands out: fence syncs and EGL images,
// made on Mesa's surfaceless display and given to the program as Mesa's own
// handles (Mesa's GL takes an image by its handle).  Each display lists its
// own, so that a handle of another display, or one destroyed, is refused.
#pragma once

#include <algorithm>
#include <vector>

#include "calls.h"
#include "mesa.h"
#include "records.h"

namespace emuegl {

// Mesa's answer `made` kept in the display's list, or Mesa's error.
template <class Handle>
Handle Kept(std::vector<Handle> &kept, Handle made, Handle none) {
    if (made == none) return Failed(GetMesa()->GetError(), none);
    kept.push_back(made);
    Succeeded();
    return made;
}

template <class Handle>
bool Listed(const std::vector<Handle> &kept, Handle handle, Handle none) {
    return handle != none && std::find(kept.begin(), kept.end(), handle) != kept.end();
}

// At eglTerminate, under the display's lock.
void DestroySyncs(Display &d);
void DestroyImages(Display &d);

}  // namespace emuegl
