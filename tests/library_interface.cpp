/*
 * Holds the expected symbol names that the library and package tests compare with a built
 * library's dynamic symbols, and the parser that finds the version marker in its raw bytes. The
 * parser works on plain bytes and needs no ELF structure.
 */
#include "library_interface.h"

#include <algorithm>
#include <cctype>

// Compared as a whole set, so an operation added to or dropped from the library fails the tests
// until this list follows. The order and grouping do not matter.
const std::set<std::string> kExportedOperations = {
    // DRI connection
    "kwoOS_InitLocalDisplayInfo", "kwoOS_DeinitLocalDisplayInfo",
    // contexts, drawables and binding
    "kwoOS_CreateContext", "kwoOS_DestroyContext", "kwoOS_CreateDrawable", "kwoOS_DestroyDrawable",
    "kwoOS_MakeCurrent", "kwoOS_ResizeWindow",
    // presentation
    "kwoOS_SwapBuffers", "kwoOS_SwapBuffersGeneric_Async", "kwoOS_DrawSurface", "kwoOS_DrawImage",
    "kwoOS_DrawImageEx",
    // display queries
    "kwoOS_GetDisplay", "kwoOS_GetDisplayByIndex", "kwoOS_GetDisplayInfo", "kwoOS_GetDisplayInfoEx",
    "kwoOS_GetDisplayInfoEx2", "kwoOS_GetDisplayVirtual", "kwoOS_GetDisplayBackbuffer",
    "kwoOS_GetDisplayBackbufferEx", "kwoOS_SetDisplayVirtual", "kwoOS_SetDisplayVirtualEx",
    "kwoOS_SetSwapInterval", "kwoOS_SetSwapIntervalEx", "kwoOS_GetSwapInterval", "kwoOS_DestroyDisplay",
    "kwoOS_IsValidDisplay", "kwoOS_SynchronousFlip", "kwoOS_GetNativeVisualId",
    // pixmaps
    "kwoOS_GetPixmapInfo", "kwoOS_GetPixmapInfoEx", "kwoOS_CreatePixmap", "kwoOS_DestroyPixmap",
    "kwoOS_DrawPixmap", "kwoOS_CopyPixmapBits",
    // events and loading
    "kwoOS_GetEvent", "kwoOS_LoadEGLLibrary", "kwoOS_FreeEGLLibrary", "kwoOS_GetImage",
    "kwoOS_CreateClientBuffer", "kwoOS_GetClientBufferInfo", "kwoOS_DestroyClientBuffer",
    // windows
    "kwoOS_CreateWindow", "kwoOS_DestroyWindow", "kwoOS_GetWindowInfo", "kwoOS_GetWindowInfoEx",
    "kwoOS_ShowWindow", "kwoOS_HideWindow", "kwoOS_SetWindowTitle", "kwoOS_CapturePointer",
};

// Looked up one by one, so that a failure names the operation.
const std::set<std::string> kHalOperations = {
    "kwoOS_DeviceControl", "kwoOS_GetBaseAddress", "kwoOS_LoadLibrary", "kwoOS_FreeLibrary",
    "kwoHAL_Call",         "kwoHAL_Commit",        "kwoSURF_Resolve",
};

std::optional<std::string> VersionOfMarker(std::string_view bytes) {
    constexpr std::string_view kStart = "$VERSION$";
    // A rejected candidate moves the search on by one byte only, so a stray start does not hide a
    // real marker behind it. In "$VERSION$$VERSION$1.2:3:abc$\n" the first start gives the version
    // "$VERSION$1.2", refused for its '$'; the second gives "1.2".
    for (auto at = bytes.find(kStart); at != std::string_view::npos; at = bytes.find(kStart, at + 1)) {
        auto end = bytes.find("$\n", at + kStart.size());
        // With no terminator after this start there is none after a later one either.
        if (end == std::string_view::npos) break;
        std::string_view fields = bytes.substr(at + kStart.size(), end - at - kStart.size());
        auto first = fields.find(':'), second = fields.find(':', first + 1);
        // Without a first colon, first + 1 wraps to 0 and the second search finds nothing either,
        // so both tests are well defined.
        if (first == std::string_view::npos || second == std::string_view::npos) continue;
        // The revision takes all that follows the second colon, so a third colon ends up in it and
        // makes clean() refuse the marker.
        std::string_view version = fields.substr(0, first), build = fields.substr(first + 1, second - first - 1),
                         revision = fields.substr(second + 1);
        auto clean = [](std::string_view f) { return !f.empty() && f.find_first_of(":$\n") == std::string_view::npos; };
        bool digits = !build.empty() && std::all_of(build.begin(), build.end(), [](char c) { return std::isdigit(c); });
        if (clean(version) && digits && clean(revision)) return std::string(version);
    }
    return std::nullopt;
}
