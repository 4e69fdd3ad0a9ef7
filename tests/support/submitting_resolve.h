// The resolve function an EGL library hands to the generic swap: queue the
// GPU's copy and submit it, so that the X server's copy of the pixmap finds
// the frame there.
#pragma once

#include "kw_hal.h"

inline kweSTATUS ResolveAndSubmit(kwoSURF source, kwoSURF destination, const kwsPOINT *from, const kwsPOINT *to,
                                  const kwsPOINT *size) {
    kweSTATUS status = kwoSURF_ResolveRect(source, destination, from, to, size);
    kwoHAL_Commit(nullptr, kwvFALSE);
    return status;
}
