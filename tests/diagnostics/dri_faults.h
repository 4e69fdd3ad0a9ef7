// Each step of the DRI connection made to fail on the emulated platform,
// as a board's stack fails: by what the X server answers, or (for the
// DRM device's own calls, whose faults live in the calling process) by
// the fault library preloaded into the program.  The X errors are
// BadAccess, which Xlib hands back to the waiting request instead of the
// error handler (whose default ends the program).
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "emu_xserver.h"
#include "minor_opcodes.h"

namespace faults {

using emux::Extension;
using emux::ScriptedAnswer;

struct DriFault {
    const char *what;
    const char *logStep;   // the step the library's warning names
    const char *drmFault;  // ORB_TEST_DRM_FAULT for the program, or null
    void (*inject)(emux::XServer &);
    int toolStatus;        // orb-egl-info's exit status
};

inline void Announce(emux::XServer &s, void (*change)(emux::DriScreen &)) {
    emux::DriScreen d = s.Screen(0);
    change(d);
    s.SetScreen(0, d);
}

inline const std::vector<DriFault> &DriFaults() {
    static const std::vector<DriFault> faults = {
        {"no XFree86-DRI extension", "open-connection", nullptr,
         [](emux::XServer &s) { s.SetExtensionAvailable(Extension::Dri, false); }, 5},
        {"connection refused", "open-connection", nullptr,
         [](emux::XServer &s) {
             s.Script(Extension::Dri, emux::minor::kDriOpenConnection, {ScriptedAnswer::Kind::Error, {}, BadAccess});
         },
         8},
        {"no device with the bus id", "drm-open", nullptr,
         [](emux::XServer &s) { Announce(s, [](emux::DriScreen &d) { d.busId = "PCI:9:9:9"; }); }, 9},
        {"no magic", "get-magic", "get-magic", nullptr, 10},
        {"authentication refused", "authenticate", nullptr,
         [](emux::XServer &s) {
             std::vector<std::uint8_t> refused(32);
             refused[0] = 1;  // a reply that says not authenticated
             s.Script(Extension::Dri, emux::minor::kDriAuthConnection, {ScriptedAnswer::Kind::Reply, refused, 0});
         },
         11},
        {"no device information", "device-info", nullptr,
         [](emux::XServer &s) {
             s.Script(Extension::Dri, emux::minor::kDriGetDeviceInfo, {ScriptedAnswer::Kind::Error, {}, BadAccess});
         },
         12},
        {"framebuffer not mappable", "map-framebuffer", nullptr,
         [](emux::XServer &s) { Announce(s, [](emux::DriScreen &d) { d.framebufferHandle = 0x7ff00000u; }); }, 13},
        {"shared area not mappable", "map-shared-area", nullptr,
         [](emux::XServer &s) { Announce(s, [](emux::DriScreen &d) { d.sareaHandle = 0x00dd0000u; }); }, 14},
    };
    return faults;
}

}  // namespace faults
