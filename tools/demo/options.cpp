#include "options.h"
#include "rect.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>

namespace demo {

const char kHelp[] = R"(usage: orb_demo [options]      (or: ./run demo [options])

Starts the emulated platform in this process (an X server with one screen of
depth 24, the emulated DRM device and the software GPU) and drives the
backend's exported kwoOS_* operations in the order the EGL library calls
them: it opens the display, sets up the DRI connection, creates and shows a
window, registers a context and the window's drawable, binds them, and then
presents an animated test pattern (moving colour bars above a band with the
frame number in binary), rendered into a GPU render target, frame after
frame through one presentation path after another:

  legacy      a window without video memory of its own: kwoOS_SwapBuffers
              resolves the frame and the CPU copies its clip rectangles into
              the framebuffer
  direct      a composited window (its pixels in a video-memory node),
              uncovered: the GPU resolves the frame straight into the node
              and the X server is told with a flush and a damage report
  fallback    the same window partly covered by a second window, so that it
              has several clip rectangles: the frame is resolved into the
              resolve target and the CPU copies the visible parts into the
              node
  fullscreen  a window of the screen's size: the frame is resolved onto the
              on-screen render target over the framebuffer
  generic     kwoOS_SwapBuffersGeneric_Async with a resolve that queues
              kwoSURF_ResolveRect and submits it, then kwoOS_DrawSurface:
              the frame goes into one of
              the window's two back-buffer pixmaps, which the X server copies
              into the window

For each path it prints the frames presented, the frames per second and, per
frame, the X requests, the X round trips (replies), the kernel lock calls
(drmGetLock + drmUnlock) and the GPU resolves, counted by the emulated
platform.  It then writes a screenshot of the whole screen to DIR/PATH.png
and compares the window's visible pixels on screen with the last frame of
the pattern (for the fallback path only the part not covered).  The exit
status is 0 when every path passed, 1 when any failed, 2 for a bad option.
Escape in the window, Ctrl-C or SIGQUIT end the demo early and cleanly, as
an application on the board ends: the backend reports them as events, the
current path stops and the rest are skipped.

options:
  --path NAME    run this path (legacy, direct, fallback, fullscreen,
                 generic); repeat the option or give a comma list, e.g.
                 --path legacy,generic (default: all five, in that order)
  --frames N     frames to present on each path (default 120)
  --size WxH     the window's size (default 320x240), centred on the screen;
                 it must fit inside the screen (and be at least 2x2 for the
                 fallback path); the fullscreen path always uses the
                 screen's size
  --screen WxH   the emulated screen's size (default 800x600)
  --out DIR      where the screenshots go (default out/demo, created when
                 missing)
  --neighbours   run the paths among real neighbours, as on a desktop:
                 openbox frames, places and stacks the windows (the full
                 screen one through _NET_WM_STATE_FULLSCREEN), and xcompmgr
                 composites the screen on the composited paths (direct,
                 fallback); the screenshots show the frames inside the
                 window manager's decorations, and the X figures count the
                 managers' requests too
  --help         show this text
)";

namespace {

unsigned Number(std::string_view text, std::string_view option) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0)
        throw std::invalid_argument(std::string(option) + ": not a positive number: '" + std::string(text) + "'");
    return value;
}

void Size(std::string_view text, std::string_view option, unsigned &width, unsigned &height) {
    auto x = text.find('x');
    if (x == std::string_view::npos)
        throw std::invalid_argument(std::string(option) + ": expected WxH, got '" + std::string(text) + "'");
    width = Number(text.substr(0, x), option);
    height = Number(text.substr(x + 1), option);
    if (width > 4096 || height > 4096) throw std::invalid_argument(std::string(option) + ": at most 4096x4096");
}

void AddPaths(std::string_view list, std::vector<Path> &paths) {
    while (true) {
        auto comma = list.find(',');
        std::string_view name = list.substr(0, comma);
        auto path = PathByName(name);
        if (!path)
            throw std::invalid_argument("--path: unknown path '" + std::string(name) +
                                        "' (legacy, direct, fallback, fullscreen, generic)");
        if (std::find(paths.begin(), paths.end(), *path) == paths.end()) paths.push_back(*path);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

std::string SizeText(unsigned width, unsigned height) { return std::to_string(width) + "x" + std::to_string(height); }

// The window lies inside the screen, and is large enough for the fallback
// path's covering window when that path runs.
void CheckWindowSize(const Options &o) {
    if (o.width > o.screenWidth || o.height > o.screenHeight)
        throw std::invalid_argument("--size " + SizeText(o.width, o.height) + " does not fit inside the screen of " +
                                    SizeText(o.screenWidth, o.screenHeight) + " (--screen)");
    const bool fallback = std::find(o.paths.begin(), o.paths.end(), Path::Fallback) != o.paths.end();
    if (fallback && CoverOf(Rect{0, 0, int(o.width), int(o.height)}).Empty())
        throw std::invalid_argument("--size " + SizeText(o.width, o.height) +
                                    " is too small for the fallback path, whose window is partly covered by a "
                                    "second one (at least 2x2)");
}

}  // namespace

Options ParseOptions(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool hasValue = false;
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            value = arg.substr(eq + 1), arg = arg.substr(0, eq), hasValue = true;
        }
        auto next = [&]() -> std::string_view {
            if (hasValue) return value;
            if (i + 1 >= argc) throw std::invalid_argument(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--path") {
            AddPaths(next(), o.paths);
        } else if (arg == "--frames") {
            o.frames = Number(next(), arg);
        } else if (arg == "--size") {
            Size(next(), arg, o.width, o.height);
        } else if (arg == "--screen") {
            Size(next(), arg, o.screenWidth, o.screenHeight);
        } else if (arg == "--neighbours" && !hasValue) {
            o.neighbours = true;
        } else if (arg == "--out") {
            o.out = next();
            if (o.out.empty()) throw std::invalid_argument("--out needs a directory");
        } else {
            throw std::invalid_argument("unknown option '" + std::string(argv[i]) + "'");
        }
    }
    if (o.paths.empty())
        for (const auto &p : AllPaths()) o.paths.push_back(p.path);
    CheckWindowSize(o);
    return o;
}

}  // namespace demo
