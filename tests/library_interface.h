// What the built or packaged libORB_egl.so must show from outside: the
// operations it exports, the HAL's operations it must not define, and its
// version marker.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

// The operations the EGL library may call.
extern const std::set<std::string> kExportedOperations;
// The HAL's own operations, which only libORB may define.
extern const std::set<std::string> kHalOperations;

// The version field of the marker "$VERSION$<version>:<build>:<revision>$\n"
// found in `bytes`; nullopt when none is well formed.
std::optional<std::string> VersionOfMarker(std::string_view bytes);
