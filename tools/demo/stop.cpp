#include "stop.h"

namespace demo {
namespace {

bool stopped = false;
kwtHANDLE egl = nullptr;

}  // namespace

bool CatchTerminationSignals() { return kwoOS_LoadEGLLibrary(&egl) == kwvSTATUS_OK; }

void CheckForStop(HALNativeDisplayType dpy, HALNativeWindowType window) {
    halEvent event;
    while (kwoOS_GetEvent(dpy, window, &event) == kwvSTATUS_OK) {
        if (event.type == HAL_CLOSE) {
            stopped = true;
            throw Stopped("stopped by a termination signal");
        }
        if (event.type == HAL_KEYBOARD && event.data.keyboard.scancode == HAL_ESCAPE && event.data.keyboard.pressed) {
            stopped = true;
            throw Stopped("stopped by Escape");
        }
    }
}

bool StopRequested() { return stopped; }

}  // namespace demo
