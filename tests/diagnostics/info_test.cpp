// orb-egl-info as a board runs it: a program of its own that links nothing
// of the emulated platform, on the emulated X server (the DRM device
// preloaded in front of libdrm, as the launcher of `./run info` does) and on
// a plain Xvfb.
#include "emulated_platform.h"  // GoogleTest before Xlib

#include "child_process.h"
#include "dri_faults.h"
#include "emulated_environment.h"

namespace {

// Runs orb-egl-info as a child process and checks its exit status and the report it prints. A test
// first puts the server into a state (composited or not, or with one fault injected), then calls
// Tool, which builds the environment and command line, collects the output and reaps the child.
// The tests cover the working routes, the failing DRI steps, a server without the extension, and
// failures of the library, the display or the arguments.
class InfoTest : public EmulatedPlatformTest<InfoTest> {
public:
    static emux::Config Platform() { return Screens({{320, 240, 24}}); }

protected:
    struct Run {
        std::string output;
        int status = -1;  // the exit status, -1 when it did not exit
        bool Has(const std::string &text) const { return output.find(text) != std::string::npos; }
    };

    Run Tool(std::vector<std::string> args, const std::string &display, const char *drmFault = nullptr) {
        // The last member is true when ORB_TEST_EMULATOR is not empty, that is when the tool runs
        // under an emulator; the same string goes to Spawn below.
        orbinfo::EmulatedProgram program{display, {ORB_EMU_DRM_LIBRARY, ORB_DRM_FAULTS}, {ORB_EGL_DIR},
                                         *ORB_TEST_EMULATOR != 0};
        std::vector<std::string> env = orbinfo::EmulatedEnvironment(program);
        if (drmFault) env.push_back(std::string("ORB_TEST_DRM_FAULT=") + drmFault);
        args.insert(args.begin(), ORB_EGL_INFO);
        Child child;
        Spawn(child, args, env, false, ORB_TEST_EMULATOR);
        EXPECT_GT(child.pid, 0);
        Run run;
        // The output is read before the wait: a child that filled the pipe would block in its
        // write while this process waited for its exit.
        run.output = child.ReadAll();
        const int status = child.Wait();
        // A tool ended by a signal keeps -1, which no case expects.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }
    // A const char * as second argument selects this overload, because the other would need a
    // conversion to std::string. A null drmFault is therefore not taken for a display name.
    Run Tool(std::vector<std::string> args, const char *drmFault = nullptr) {
        return Tool(std::move(args), server->DisplayName(), drmFault);
    }
};

TEST_F(InfoTest, OnTheEmulatedServerEveryStepAndRouteIsNamed) {
    struct Case {
        const char *what;
        bool composited;
        std::vector<std::string> args;
        const char *swapRoute, *genericRoute;
    } cases[] = {
        {"composited window", true, {"--present", "2"}, "direct", "generic"},
        {"window without memory", false, {"--present", "2", "--size", "100x60"}, "legacy", "generic"},
        {"composited full screen", true, {"--present", "2", "--fullscreen"}, "fullscreen", "generic"},
        {"full screen without memory", false, {"--present", "2", "--fullscreen"}, "fullscreen", "generic-fullscreen"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server->SetComposited(c.composited);
        Run run = Tool(c.args);
        EXPECT_EQ(run.status, 0) << run.output;
        for (const char *label : {"library ", "version marker     1.0.0:", "HAL ", "XFree86-DRI        present",
                                  "zelext             present", "DRI version        XFree86-DRI ",
                                  "direct rendering   capable", "DRI connection     opened",
                                  "DRM device         opened", "authentication     magic", "device info ",
                                  "screen format      320x240, depth 24", "framebuffer        mapped",
                                  "shared area        mapped: 8192 bytes", "display info "})
            EXPECT_TRUE(run.Has(label)) << label << "\n" << run.output;
        // For the first case the text sought is "kwoOS_SwapBuffers  2 frames: direct 2 (direct: ",
        // so both frames must have gone by the same route.
        EXPECT_TRUE(run.Has(std::string("kwoOS_SwapBuffers  2 frames: ") + c.swapRoute + " 2 (" + c.swapRoute + ": "))
            << run.output;
        EXPECT_TRUE(run.Has(std::string("generic swap       2 frames: ") + c.genericRoute + " 2 (")) << run.output;
        // The line break and the words after it tie this result to the kwoOS_SwapBuffers part,
        // since the generic swap's part has to follow directly.
        EXPECT_TRUE(run.Has("  on the screen    the last frame shows\ngeneric swap")) << run.output;
        EXPECT_TRUE(run.Has("orb-egl-info: everything worked")) << run.output;
    }
}

TEST_F(InfoTest, ItStopsAtTheFailingDriStepWithItsStatus) {
    // A copy, because DriFaults returns a shared constant list. The cases added below stay out of
    // that list, for which log_test.cpp expects one library warning per entry; their logStep is
    // empty as nothing here reads it.
    std::vector<faults::DriFault> cases = faults::DriFaults();
    cases.push_back({"no zelext", "", nullptr,
                     [](emux::XServer &s) { s.SetExtensionAvailable(emux::Extension::Zelext, false); }, 6});
    // An X error the tool meets ends no step: Xlib's default handler would
    // end the program instead of naming the step.
    cases.push_back({"device information refused with an X error", "", nullptr,
                     [](emux::XServer &s) {
                         // BadValue, unlike the BadAccess of the shared faults, goes to Xlib's
                         // error handler. The status must still be 12, as for the other failure of
                         // this step.
                         s.Script(emux::Extension::Dri, emux::minor::kDriGetDeviceInfo,
                                  {emux::ScriptedAnswer::Kind::Error, {}, BadValue});
                     },
                     12});
    cases.push_back({"no direct rendering", "", nullptr,
                     [](emux::XServer &s) {
                         faults::Announce(s, [](emux::DriScreen &d) { d.directRenderingCapable = false; });
                     },
                     7});
    for (const faults::DriFault &f : cases) {
        SCOPED_TRACE(f.what);
        server->Reset();
        // inject is null for the get-magic fault, which reaches the tool through its environment
        // instead of the server.
        if (f.inject) f.inject(*server);
        Run run = Tool({"--present", "1"}, f.drmFault);
        EXPECT_EQ(run.status, f.toolStatus) << run.output;
        EXPECT_TRUE(run.Has("(exit status " + std::to_string(f.toolStatus) + ")")) << run.output;
        EXPECT_TRUE(run.Has("  usual cause ")) << run.output;
        EXPECT_FALSE(run.Has("window ")) << "nothing is presented after a failed step\n" << run.output;
    }
}

TEST_F(InfoTest, OnAPlainXvfbItReportsTheMissingExtension) {
    Run run = Tool({}, server->XvfbDisplayName());
    EXPECT_EQ(run.status, 5) << run.output;
    EXPECT_TRUE(run.Has("XFree86-DRI        FAILED: XQueryExtension found no XFree86-DRI")) << run.output;
    EXPECT_TRUE(run.Has("the X server has no XFree86-DRI extension")) << run.output;
}

TEST_F(InfoTest, TheStepsBeforeTheDisplayFailWithTheirStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{"--library", "/no/such/libORB_egl.so"}, 3, "library            FAILED: /no/such/libORB_egl.so"},
        {{"--display", ":65000"}, 4, "display            FAILED: kwoOS_GetDisplay answered"},
        {{"--present", "0"}, 2, ""},
        {{"--size", "0x10"}, 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Run run = Tool(c.args);
        EXPECT_EQ(run.status, c.status) << run.output;
        // An empty text is found in any output, so the two argument errors are judged by their
        // status 2 alone.
        EXPECT_TRUE(run.Has(c.says)) << run.output;
    }
}

}  // namespace
