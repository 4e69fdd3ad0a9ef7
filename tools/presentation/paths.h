// The presentation paths the demo shows, and how each one is set up.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace demo {

enum class Path { Legacy, Direct, Fallback, FullScreen, Generic };

struct PathInfo {
    Path path;
    const char *name;   // on the command line and in the screenshot's name
    const char *title;  // in the report
    bool composited;    // the X server gives the window a video-memory node
    bool covered;       // a second window is mapped over part of it
    bool fullScreen;    // the window has the screen's size
    bool generic;       // kwoOS_SwapBuffersGeneric_Async + kwoOS_DrawSurface
};

inline constexpr std::array<PathInfo, 5> kPaths = {{
    {Path::Legacy, "legacy", "legacy (CPU copy into the framebuffer)", false, false, false, false},
    {Path::Direct, "direct", "composited, direct resolve into the node", true, false, false, false},
    {Path::Fallback, "fallback", "composited, partly covered (CPU copy into the node)", true, true, false, false},
    {Path::FullScreen, "fullscreen", "full screen (resolve onto the screen)", false, false, true, false},
    {Path::Generic, "generic", "generic (back-buffer pixmaps copied by the X server)", false, false, false, true},
}};

inline const std::array<PathInfo, 5> &AllPaths() { return kPaths; }

inline const PathInfo &Info(Path path) {
    for (const auto &p : kPaths)
        if (p.path == path) return p;
    return kPaths[0];
}

inline std::optional<Path> PathByName(std::string_view name) {
    for (const auto &p : kPaths)
        if (name == p.name) return p.path;
    return std::nullopt;
}

}  // namespace demo
