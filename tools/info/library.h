// libORB_egl.so loaded as the driver's EGL library loads it, by name through
// the loader (or from a path), with the exported functions orb-egl-info
// calls and the HAL operations it needs for its frames, found among the
// library's own dependencies: the HAL the loader bound for the library.
#pragma once

#include <string>

#include "kw_hal.h"
#include "kw_os.h"

namespace orbinfo {

// The functions orb-egl-info calls: the exported ones, and the HAL's.
#define ORBINFO_FUNCTIONS(X) \
    X(kwoOS_GetDisplay) \
    X(kwoOS_DestroyDisplay) \
    X(kwoOS_InitLocalDisplayInfo) \
    X(kwoOS_DeinitLocalDisplayInfo) \
    X(kwoOS_GetDisplayInfo) \
    X(kwoOS_GetDisplayInfoEx) \
    X(kwoOS_GetNativeVisualId) \
    X(kwoOS_CreateWindow) \
    X(kwoOS_DestroyWindow) \
    X(kwoOS_ShowWindow) \
    X(kwoOS_SetWindowTitle) \
    X(kwoOS_GetWindowInfo) \
    X(kwoOS_CreateContext) \
    X(kwoOS_DestroyContext) \
    X(kwoOS_CreateDrawable) \
    X(kwoOS_DestroyDrawable) \
    X(kwoOS_MakeCurrent) \
    X(kwoOS_SwapBuffers) \
    X(kwoOS_SwapBuffersGeneric_Async) \
    X(kwoOS_DrawSurface) \
    X(kwoOS_CreatePixmap) \
    X(kwoOS_DestroyPixmap) \
    X(kwoOS_GetPixmapInfo) \
    X(kwoOS_GetPixmapInfoEx) \
    X(kwoSURF_ConstructWrapper) \
    X(kwoSURF_SetBuffer) \
    X(kwoSURF_SetWindow) \
    X(kwoSURF_Destroy) \
    X(kwoSURF_ResolveRect) \
    X(kwoHAL_Commit)
#define ORBINFO_MEMBER(name) decltype(&::name) name = nullptr;

struct Backend {
    void *handle = nullptr;
    std::string path;     // the file the loader chose
    std::string version;  // the version marker's values, "version:build:revision"
    std::string hal;      // the file the HAL operations come from

    ORBINFO_FUNCTIONS(ORBINFO_MEMBER)
};

// Loads the library (`path`, or "libORB_egl.so" by name when empty); on
// failure `error` says why (the loader's message, or the missing function).
bool LoadBackend(const std::string &path, Backend *backend, std::string *error);

}  // namespace orbinfo
