// orb_compare, the program `./run bench` runs: every presentation path of
// the backend and Mesa's EGL (the peer, orb_peer_egl) side by side on one
// emulated X server, per frame: X requests, round trips and bytes sent to
// the server (counted by its proxy), system calls of the presenting thread
// (strace), frames per second and, with valgrind, instructions
// (callgrind); then round trips per second on the server's Xvfb itself and
// through the server.  It prints one table and writes
// out/bench/compare.png.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_line.h"
#include "emu_xserver.h"
#include "figures.h"
#include "instructions.h"
#include "measure.h"
#include "paths.h"
#include "report.h"
#include "round_trips.h"
#include "session.h"

namespace {

// The defaults quoted in this text (300 frames, out/bench, the sizes) are set elsewhere, in
// RunLengths, Options and Compare, and have to be kept in step by hand.
constexpr const char *kHelp =
    "usage: orb_compare [--frames N] [--out DIR] [--no-instructions]\n"
    "\n"
    "Presents frames through every path of the backend (legacy, direct, fallback,\n"
    "fullscreen, generic) and through Mesa's EGL (the peer, orb_peer_egl, a\n"
    "process of its own) on one emulated X server, at 320x240 and at the\n"
    "screen's 800x600, and prints per frame: X requests, round trips, bytes\n"
    "sent to the X server, system calls of the presenting thread (strace),\n"
    "frames per second and, when valgrind is installed, the backend's own\n"
    "instructions apart from the emulated platform's (callgrind); each with its\n"
    "ratio to the peer's; then QueryPointer round trips per second on the\n"
    "server's Xvfb itself and through the server.  Writes the table and a\n"
    "chart to DIR (default out/bench): compare.txt, compare.png.\n"
    "\n"
    "  --frames N          frames timed per path (default 300; a third of them\n"
    "                      under strace)\n"
    "  --out DIR           where the table and the chart go\n"
    "  --no-instructions   skip the callgrind runs\n"
    "\n"
    "orb_compare --instructions PATH --size WxH --frames N is the run callgrind\n"
    "counts: N frames of one path on an emulated platform of its own.\n";

struct Options {
    bench::RunLengths lengths;
    std::string out = "out/bench";
    bool instructions = true;
    // The callgrind child's own mode.
    std::string instructionsOf;
    // Read only in the callgrind child's mode; the comparison takes its sizes from the table in
    // Compare.
    int width = 320, height = 240;
};

Options Parse(int argc, char **argv) {
    Options o;
    // Remembers that --size was given, so the check after the loop works whichever of --size and
    // --instructions comes first.
    bool size = false;
    cli::Arguments args(argc, argv);
    while (args.Next()) {
        if (args.Is("--help") || args.Is("-h")) {
            args.Flag();
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (args.Is("--frames")) {
            o.lengths.timed = args.Count();
            // A third of the timed frames, but at least one: 300 gives 100, and 2 would give 0
            // without the max.
            o.lengths.traced = std::max(1u, o.lengths.timed / 3);
            // Can only lower the callgrind count: a short run shortens it too, a long one leaves
            // it as it was.
            o.lengths.counted = std::min(o.lengths.counted, o.lengths.timed);
        } else if (args.Is("--out")) {
            o.out = args.Text("a folder");
        } else if (args.Is("--no-instructions")) {
            args.Flag();
            o.instructions = false;
        } else if (args.Is("--instructions")) {
            constexpr const char *kTakes = "a path: legacy, direct, fallback, fullscreen or generic";
            o.instructionsOf = args.Text(kTakes);
            // main dereferences PathByName's result without a test of its own, so an unknown name
            // has to be stopped here.
            if (!demo::PathByName(o.instructionsOf)) args.Refuse(kTakes, o.instructionsOf);
        } else if (args.Is("--size")) {
            const cli::Size s = args.Dimensions(4096);
            o.width = int(s.width), o.height = int(s.height), size = true;
        } else {
            args.Unknown();
        }
    }
    // The comparison's sizes are its own: a size means the callgrind run's.
    if (size && o.instructionsOf.empty()) throw cli::UsageError("--size goes with --instructions PATH only");
    return o;
}

// Resolves the running binary through /proc, so the result doesn't depend on the current folder or
// on how the program was called.
std::string ThisProgram() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// One row to measure: a presentation path at one window size.
struct Case {
    demo::Path path;
    int width, height;
};

// Measures every case and the peer on one server, then writes the table and the chart. Returns 0
// only if the chart was written and no row carries a failure text.
int Compare(const Options &o) {
    std::filesystem::create_directories(o.out);
    const std::string self = ThisProgram();
    // The peer is expected in the same folder as this program.
    const std::string peer = (std::filesystem::path(self).parent_path() / "orb_peer_egl").string();

    emux::Config config;
    // One screen of 800x600, the size that the full-screen case below uses; the two must change
    // together.
    config.screens = {emux::ScreenConfig{800, 600, 24}};
    emux::XServer server(config);
    // Has to come before the first measurement, and programs started from here on inherit it as
    // well.
    setenv("DISPLAY", server.DisplayName().c_str(), 1);  // the backend opens the default display
    demo::InstallXErrorHandler();

    // Each group ends with one peer run at the size of its first case, so all cases in a group
    // must share a size for the ratios to compare like with like.
    const std::vector<std::vector<Case>> groups = {
        {{demo::Path::Legacy, 320, 240}, {demo::Path::Direct, 320, 240}, {demo::Path::Fallback, 320, 240},
         {demo::Path::Generic, 320, 240}},
        {{demo::Path::FullScreen, 800, 600}, {demo::Path::Generic, 800, 600}},
    };
    std::vector<bench::Figures> rows;
    const bool instructions = o.instructions && bench::HaveValgrind();
    for (const auto &group : groups) {
        for (const Case &c : group) {
            const demo::PathInfo &info = demo::Info(c.path);
            std::fprintf(stderr, "  %-10s %dx%d\n", info.name, c.width, c.height);
            bench::Figures f = bench::MeasurePath(server, info, c.width, c.height, o.lengths);
            // A path that gave no frame rate isn't run again under callgrind; its row is still
            // added below.
            if (instructions && f.fps > 0)
                bench::MeasureInstructions(f, self, info, c.width, c.height, o.lengths.counted);
            rows.push_back(f);
        }
        // The peer runs once per group, after the backend's paths, so its row closes the group in
        // the table.
        std::fprintf(stderr, "  %-10s %dx%d\n", "peer", group[0].width, group[0].height);
        rows.push_back(bench::MeasurePeer(server, peer, group[0].width, group[0].height, o.lengths));
    }
    // Errors collected over all the runs are printed here for information; they don't change the
    // exit status.
    for (const std::string &e : demo::TakeXErrors()) std::fprintf(stderr, "X error: %s\n", e.c_str());

    std::string table = "the backend's presentation paths and the peer (Mesa's EGL, eglSwapBuffers, software "
                        "rasteriser over plain X11) on emulated X server " + server.DisplayName() +
                        ", screen 800x600x24\n";
    table += bench::Table(rows);
    if (!instructions)
        table += "instructions: left out (" + std::string(o.instructions ? "no valgrind" : "--no-instructions") + ")\n";
    // Measured after all the frame runs, on the same server, and added to the text so that the
    // screen and compare.txt get the same table.
    table += "\n" + bench::RoundTripTable(server);
    std::fputs(table.c_str(), stdout);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the chart is made.
    std::ofstream((std::filesystem::path(o.out) / "compare.txt").string()) << table;
    const bool chart = bench::WriteChart(rows, o.out);
    if (chart) std::printf("chart: %s\n", (std::filesystem::path(o.out) / "compare.png").c_str());
    // A missing chart alone is enough for exit status 1, even when every row was measured.
    bool ok = chart;
    for (const bench::Figures &f : rows) ok = ok && f.failure.empty();
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        const Options o = Parse(argc, argv);
        // With --instructions the process presents frames and returns, without entering Compare;
        // otherwise each callgrind run would start a whole comparison of its own.
        if (!o.instructionsOf.empty()) {
            // Uses the counted length, not the timed one, so --frames takes effect here through
            // the min in Parse.
            return bench::PresentForInstructions(demo::Info(*demo::PathByName(o.instructionsOf)), o.width, o.height,
                                                 o.lengths.counted);
        }
        return Compare(o);
    } catch (const cli::UsageError &e) {
        // A wrong command line gets a hint at --help and a status of its own, apart from the 1 of
        // a run that failed.
        std::fprintf(stderr, "orb_compare: %s\n(orb_compare --help lists the options)\n", e.what());
        return cli::kUsageStatus;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "orb_compare: %s\n", e.what());
        return 1;
    }
}
