// Fixtures on the emulated platform: one emulated X server (Xvfb behind the
// driver's extensions) per test suite, a clean software HAL and DRM device
// per test, an Xlib connection to the server, and X errors recorded instead
// of ending the program.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>

#include <X11/Xlib.h>  // after GoogleTest, which has a type named None

#include "emu_drm.h"
#include "emu_xserver.h"
#include "orb_emu.h"

// X errors the test's connections receive; Xlib's default handler would
// end the program.
struct XErrorLog {
    static inline int count = 0;
    static inline int lastCode = 0;
    static int Record(Display *, XErrorEvent *e) {
        ++count;
        lastCode = e->error_code;
        return 0;
    }
    static void Clear() { count = lastCode = 0; }
};

// Xvfb draws the cursor in software and keeps what lay under it: a frame
// written into the framebuffer under the pointer is later painted over with
// that old content (a board's cursor is a hardware plane of its own).  A
// test that reads the screen rests the pointer where none of its windows
// lie.
inline void RestPointerAt(Display *dpy, int x, int y) {
    XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, x, y);
    XSync(dpy, False);
}

// `Derived` names its platform with `static emux::Config Platform()`.
template <class Derived>
class EmulatedPlatformTest : public ::testing::Test {
protected:
    // A platform that cannot start fails every test of the suite with the
    // reason: a failure in SetUpTestSuite would only mark them skipped.
    static void SetUpTestSuite() {
        try {
            server = std::make_unique<emux::XServer>(Derived::Platform());
        } catch (const std::exception &e) {
            startFailure = e.what();
        }
    }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override {
        ASSERT_TRUE(server) << "the emulated platform did not start: " << startFailure;
        orbemu::Reset();
        server->Reset();
        XErrorLog::Clear();
        previousHandler = XSetErrorHandler(XErrorLog::Record);
        dpy = XOpenDisplay(server->DisplayName().c_str());
        ASSERT_TRUE(dpy) << "cannot connect to " << server->DisplayName();
    }
    void TearDown() override {
        if (dpy) XCloseDisplay(dpy);
        XSetErrorHandler(previousHandler);
    }

    static emux::Config Screens(std::initializer_list<emux::ScreenConfig> screens, int defaultScreen = 0) {
        emux::Config c;
        c.screens = screens;
        c.defaultScreen = defaultScreen;
        return c;
    }

    static inline std::unique_ptr<emux::XServer> server;
    static inline std::string startFailure;
    Display *dpy = nullptr;
    XErrorHandler previousHandler = nullptr;
};
