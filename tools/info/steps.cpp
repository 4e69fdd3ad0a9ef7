/*
 * Keeps one constant table that ties a step's exit status to its name and its advice, and looks
 * rows up in it by status or by name. Both lookups and the span hand out views of the table
 * itself, so what they return stays valid for the whole run and is not to be freed. Adding a step
 * takes an enumerator and a row here.
 */
#include "steps.h"

#include <cstring>

namespace orbinfo {
namespace {

// Rows stand in the order of the enumerators, which Steps() passes on to its callers; the two
// lookups compare fields and would work in any order. Adjacent literals are joined with nothing
// between them, so a piece that continues on the next line ends in a space. Failed breaks the
// meaning and cause at single spaces and counts columns itself: a newline inside a text would
// upset its wrapping.
constexpr StepInfo kSteps[] = {
    {Step::Tool, "tool", "orb-egl-info itself failed",
     "the library's log could not be read or said nothing of a step: run it again with --verbose"},
    {Step::Usage, "usage", "the command line is wrong", "orb-egl-info --help lists the options"},
    {Step::Library, "library", "libORB_egl.so could not be loaded, or lacks a function",
     "it is not installed where the loader looks, or a library it needs is missing (the GPU driver's HAL "
     "libORB.so above all; the loader's message names it): install both, run ldconfig, or give --library PATH"},
    {Step::Display, "display", "the X display could not be opened",
     "DISPLAY is unset or names no running X server, or this user may not connect (XAUTHORITY, xhost): "
     "start X and give --display :0"},
    {Step::DriExtension, "XFree86-DRI", "the X server has no XFree86-DRI extension",
     "X runs without the GPU maker's X driver or without its DRI module (a generic driver such as "
     "modesetting or fbdev is configured): see /var/log/Xorg.0.log, configure the maker's driver and "
     "Load \"dri\""},
    {Step::Zelext, "zelext", "the X server has no zelext extension",
     "the X driver is not the GPU maker's, or older than this library: install the X driver that comes "
     "with the GPU driver"},
    {Step::DirectRendering, "direct-rendering", "the X server says the screen cannot render directly",
     "the X driver's DRI is switched off (Option \"DRI\") or failed as X started, often because the "
     "kernel's DRM module was not loaded yet: see Xorg.0.log, load the module before X starts"},
    {Step::OpenConnection, "open-connection", "the X server refused the DRI connection",
     "its DRI failed at start-up (no DRM module, or the device held by another X server): see "
     "Xorg.0.log and restart X once the module is loaded"},
    {Step::DrmOpen, "drm-open", "no DRM device answers the bus id the X server named",
     "the kernel's DRM module for the GPU is not loaded, /dev/dri/card0 is missing, or this user may not "
     "open it: load the module, check ls -l /dev/dri, add the user to the group video"},
    {Step::GetMagic, "get-magic", "the DRM device gave no authentication magic",
     "the device opened is not the GPU's DRM device, or the kernel module does not match the driver: see "
     "dmesg, and install the kernel module of the same driver release"},
    {Step::Authenticate, "authenticate", "the X server did not authenticate the DRM device's magic",
     "this program's device is not the one the X server holds (another GPU, another X server), or the X "
     "server is not the device's master: run on the X server of the board's display, restart X"},
    {Step::DeviceInfo, "device-info", "the X server gave no framebuffer description",
     "the X driver's DRI screen set-up failed: see Xorg.0.log"},
    {Step::MapFramebuffer, "map-framebuffer", "the framebuffer could not be mapped",
     "the kernel refused the mapping the X driver describes (its size, or the memory reserved for the "
     "framebuffer): see dmesg, and match the X driver, the kernel module and the memory reservation"},
    {Step::MapSharedArea, "map-shared-area", "the DRM shared area could not be mapped",
     "the kernel module and the X driver disagree about it (different releases): install matching ones"},
    {Step::Present, "present", "a call of --present failed",
     "the HAL could not map or resolve the frame, or the X server refused the window's pixmaps: the "
     "library's lines printed with it say which (run with --verbose for all of them)"},
    {Step::OnScreen, "on-screen", "a presented frame is not on the screen",
     "another window or a compositing manager covers the window, or the X driver does not put the "
     "window's video memory on the screen: run without a compositor and look at the route named"},
};

}  // namespace

// Finds the row by value: Step(9) gives "drm-open", while a value without a row, such as 0, gives
// null.
const StepInfo *InfoOf(Step step) {
    // The loop variable has to be a reference, since its address is returned and a copy would be
    // gone by then.
    for (const StepInfo &s : kSteps)
        if (s.step == step) return &s;
    return nullptr;
}

// The match is exact and case-sensitive: "drm-open" gives the row of status 9, "drm" gives null.
// `name` itself must not be null, as strcmp reads it.
const StepInfo *InfoNamed(const char *name) {
    for (const StepInfo &s : kSteps)
        if (std::strcmp(s.name, name) == 0) return &s;
    return nullptr;
}

// The span takes its length from the array, so a new row is included by itself. With statuses
// running from 1 without gaps, a step sits at its status minus one: Steps()[8] is DrmOpen.
std::span<const StepInfo> Steps() { return kSteps; }

}  // namespace orbinfo
