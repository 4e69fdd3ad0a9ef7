// The steps orb-egl-info goes through, in order, each with the exit status
// that names it when it fails, what the failure means and what usually
// causes it on a board.
#pragma once

#include <span>

namespace orbinfo {

enum class Step {
    Tool = 1,             // the tool itself
    Usage = 2,            // the command line
    Library = 3,          // loading libORB_egl.so
    Display = 4,          // the X display
    DriExtension = 5,     // XFree86-DRI on the X server
    Zelext = 6,           // zelext on the X server
    DirectRendering = 7,  // the screen's direct-rendering capability
    OpenConnection = 8,   // XF86DRIOpenConnection
    DrmOpen = 9,          // drmOpen by the bus id
    GetMagic = 10,        // drmGetMagic
    Authenticate = 11,    // XF86DRIAuthConnection
    DeviceInfo = 12,      // XF86DRIGetDeviceInfo
    MapFramebuffer = 13,  // drmMap of the framebuffer
    MapSharedArea = 14,   // drmMap of the shared area
    Present = 15,         // a call of --present
    OnScreen = 16,        // the frame on the screen
};

struct StepInfo {
    Step step;
    const char *name;     // as the output and the library's log name it
    const char *meaning;
    const char *cause;    // the usual cause on a board, and what to do
};

// The step of `step`'s exit status; null for 0.
const StepInfo *InfoOf(Step step);
// The step the library's log names ("drm-open"), or null.
const StepInfo *InfoNamed(const char *name);
// Every step, in the order of their exit statuses.
std::span<const StepInfo> Steps();

}  // namespace orbinfo
