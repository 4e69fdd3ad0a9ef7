// The demo: frames presented through each of the backend's presentation
// paths into an X window of the emulated platform, as the EGL library would
// present them.  `orb_demo --help` explains what it shows.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "command_line.h"
#include "emu_xserver.h"
#include "interruption.h"
#include "neighbours.h"
#include "options.h"
#include "present.h"
#include "session.h"
#include "stop.h"

namespace {

int Run(int argc, char **argv) {
    demo::Options options;
    try {
        options = demo::ParseOptions(argc, argv);
    } catch (const std::invalid_argument &e) {
        std::fprintf(stderr, "orb_demo: %s\n(orb_demo --help lists the options)\n", e.what());
        return cli::kUsageStatus;
    }
    if (options.help) {
        std::fputs(demo::kHelp, stdout);
        return 0;
    }
    std::filesystem::create_directories(options.out);

    // As the EGL library starts: the backend makes Xlib thread-safe and
    // catches Ctrl-C before anything else talks to X.
    if (!demo::CatchTerminationSignals())
        std::fprintf(stderr, "orb_demo: the stand-in EGL library was not found\n");
    // The demo notes the signal too, behind the backend, whatever it is
    // doing when the signal comes: its exit status tells a stopped run
    // from a complete one.
    cli::NoteSignals({SIGINT, SIGQUIT});

    emux::Config config;
    config.screens = {emux::ScreenConfig{int(options.screenWidth), int(options.screenHeight), 24}};
    emux::XServer server(config);
    // The EGL library opens the default display: the emulated server's.
    setenv("DISPLAY", server.DisplayName().c_str(), 1);
    demo::InstallXErrorHandler();

    const demo::HiddenCursor cursor(server);
    std::optional<emux::ReapedProgram> windowManager;
    if (options.neighbours) windowManager.emplace(emux::StartNeighbour(emux::Neighbour::WindowManager, server.DisplayName()));

    const demo::Rect window = demo::WindowSizeFor(options.width, options.height);
    std::printf("emulated X server %s, screen %ux%ux24; window %dx%d; %u frames per path%s\n",
                server.DisplayName().c_str(), options.screenWidth, options.screenHeight, window.width, window.height,
                options.frames, options.neighbours ? "; among openbox and, on composited paths, xcompmgr" : "");
    unsigned passed = 0;
    std::size_t run = 0;
    for (demo::Path p : options.paths) {
        passed += demo::RunPath(server, demo::Info(p), options);
        ++run;
        if (demo::StopRequested() || cli::Interrupted()) break;  // Escape or Ctrl-C: the rest is skipped
    }
    std::printf("%u passed, %zu failed%s\n", passed, run - passed, run < options.paths.size() ? ", the rest skipped" : "");
    if (cli::Interrupted()) return cli::InterruptedStatus();  // 130 after Ctrl-C, as the shell reports a stopped program
    return passed == run ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // a log or a pipe sees each line as it comes
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "orb_demo: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "orb_demo: unexpected failure\n");
    }
    return 1;
}
