// Mesa's EGL devices, forwarded as they are (their handles are Mesa's): the
// device queries of EGL_EXT_device_enumeration and EGL_EXT_device_query,
// each device's extensions narrowed to the ones that only answer queries,
// and the device that renders every display of this library.
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>

namespace emuegl {

// Whether Mesa serves the device queries of that client extension.
bool ServesDevices(const char *clientExtension);

// The device whose rendering the displays are: the one Mesa's surfaceless
// display names, or (where it names none, as with its software rasteriser)
// Mesa's software device; EGL_NO_DEVICE_EXT where there is neither.
EGLDeviceEXT RenderingDevice();

}  // namespace emuegl
