/*
 * Turns the demo's arguments into Options and refuses a bad command line. ParseOptions lets
 * cli::Arguments read each value on its own and hands --path to AddPaths; only after the last
 * argument does it fill in the default paths and run CheckWindowSize, because these depend on
 * several options together. Every refusal here is a std::invalid_argument, UsageError included, so
 * the caller needs one catch.
 */
#include "options.h"

#include "command_line.h"
#include "rect.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

namespace demo {

// Printed as it stands, so the defaults it names (120 frames, 320x240, 800x600, out/demo) are
// second copies of those in Options and have to change with them. The extern declaration in
// options.h gives this const array the external linkage that main.cpp needs.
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
status is 0 when every path passed, 1 when any failed, 2 for a bad option
(refused before anything starts).  Escape in the window, Ctrl-C or SIGQUIT
end the demo early and cleanly, as an application on the board ends: the
backend reports them as events, the current path stops and the rest are
skipped; after Ctrl-C the exit status is 130 (131 after SIGQUIT), as for a
program the signal stopped.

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

// The limit for each side of both the window and the screen, which also keeps the sides within the
// int they are converted to.
constexpr unsigned kMaxSide = 4096;

// --path's names, each taken once, in the order given.
void AddPaths(cli::Arguments &args, std::vector<Path> &paths) {
    constexpr const char *kTakes = "a comma list of legacy, direct, fallback, fullscreen, generic";
    const std::string given = args.Text(kTakes);
    std::string_view list = given;
    while (true) {
        auto comma = list.find(',');
        // With legacy,generic the first turn looks up legacy and then drops it with its comma; the
        // second finds no comma, so substr takes the rest, generic, and the loop ends. An empty
        // piece between two commas is looked up like a name.
        auto path = PathByName(list.substr(0, comma));
        // The message shows the whole list as given, not the one name that failed.
        if (!path) args.Refuse(kTakes, given);
        // A path named twice, in one list or in two --path options, keeps its first place and runs
        // once.
        if (std::find(paths.begin(), paths.end(), *path) == paths.end()) paths.push_back(*path);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

std::string SizeText(unsigned width, unsigned height) { return std::to_string(width) + "x" + std::to_string(height); }

// The window lies inside the screen, and is large enough for the fallback
// path's covering window when that path runs.
void CheckWindowSize(const Options &o) {
    // A window exactly as large as the screen passes. The test applies even when only the
    // fullscreen path, which uses the screen's size, is to run.
    if (o.width > o.screenWidth || o.height > o.screenHeight)
        throw std::invalid_argument("--size " + SizeText(o.width, o.height) + " does not fit inside the screen of " +
                                    SizeText(o.screenWidth, o.screenHeight) + " (--screen)");
    const bool fallback = std::find(o.paths.begin(), o.paths.end(), Path::Fallback) != o.paths.end();
    // Only whether the cover is empty matters here, so the window is placed at 0,0.
    if (fallback && CoverOf(Rect{0, 0, int(o.width), int(o.height)}).Empty())
        throw std::invalid_argument("--size " + SizeText(o.width, o.height) +
                                    " is too small for the fallback path, whose window is partly covered by a "
                                    "second one (at least 2x2)");
}

}  // namespace

// A repeated option replaces the earlier value, so --frames 10 --frames 20 gives 20, while --path
// adds to the list. --help only sets a flag: the rest of the line is still read and checked, and a
// bad option after it is refused.
Options ParseOptions(int argc, char **argv) {
    Options o;
    cli::Arguments args(argc, argv);
    while (args.Next()) {
        if (args.Is("--help") || args.Is("-h")) {
            args.Flag();
            o.help = true;
        } else if (args.Is("--path")) {
            AddPaths(args, o.paths);
        } else if (args.Is("--frames")) {
            o.frames = args.Count();
        } else if (args.Is("--size")) {
            const cli::Size size = args.Dimensions(kMaxSide);
            o.width = size.width, o.height = size.height;
        } else if (args.Is("--screen")) {
            const cli::Size size = args.Dimensions(kMaxSide);
            o.screenWidth = size.width, o.screenHeight = size.height;
        } else if (args.Is("--neighbours")) {
            args.Flag();
            o.neighbours = true;
        } else if (args.Is("--out")) {
            o.out = args.Text("a folder");
        } else {
            args.Unknown();
        }
    }
    // Still empty only when no --path was given, since AddPaths adds a name or throws.
    if (o.paths.empty())
        for (const auto &p : AllPaths()) o.paths.push_back(p.path);
    // Checked here and not at --size, so that --size 1000x700 --screen 1280x1024 is accepted in
    // either order. It also has to follow the default paths, which include the fallback path.
    CheckWindowSize(o);
    return o;
}

}  // namespace demo
