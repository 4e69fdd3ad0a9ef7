// The version marker of the library, found in the binary with `strings`:
// "$VERSION$<driver version>:<build number>:<source revision>$\n".
#ifndef ORB_EGL_DRIVER_VERSION
#error "the build defines ORB_EGL_DRIVER_VERSION, ORB_EGL_BUILD_NUMBER and ORB_EGL_SOURCE_REVISION"
#endif

extern "C" {
extern const char _ORB_EGL_VERSION[];
__attribute__((used)) const char _ORB_EGL_VERSION[] =
    "$VERSION$" ORB_EGL_DRIVER_VERSION ":" ORB_EGL_BUILD_NUMBER ":" ORB_EGL_SOURCE_REVISION "$\n";
}
