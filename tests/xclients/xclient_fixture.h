// One emulated X server per test suite, an Xlib connection to it, and the
// means to look at what the server received, to script what it answers and
// to count the reports Xlib makes.
#pragma once

// GoogleTest before Xlib, whose Bool and Status macros would clash with it.
#include <gtest/gtest.h>

#include <X11/Xlibint.h>
#include <X11/extensions/Xext.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emu_xserver.h"
#include "wire_bytes.h"

namespace xct {

using emux::Extension;

struct Codes {
    int major = 0, firstEvent = 0, firstError = 0;
};

struct CapturedError {
    int errorCode, requestCode, minorCode;
    unsigned long serial;
};

class XClientTest : public ::testing::Test {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

protected:
    void SetUp() override;
    void TearDown() override;

    // Two screens: the default one of 640x480 and a second of 320x240, so
    // that a request's screen field shows on the wire.
    static constexpr int kScreen0Width = 640, kScreen0Height = 480;
    static constexpr int kScreen1Width = 320, kScreen1Height = 240;

    static emux::XServer *server;
    static inline std::string startFailure;
    static Display *dpy;

    // X errors and missing-extension reports seen since SetUp.  A test that
    // expects errors clears them once checked; TearDown fails on any left.
    static std::vector<CapturedError> errors;
    static std::vector<std::string> missingReports;

    static Codes CodesOf(Display *d, Extension e);
    static std::vector<emux::LoggedRequest> Sent(Extension e) { return server->Requests(e); }
    static void ScriptReply(Extension e, int minor, const Reply &reply);
    static void ScriptError(Extension e, int minor, std::uint8_t code);

    // A window of `screen` with no border, mapped when `map`; the round trip
    // ensures the server has it.
    static Window MakeWindow(int screen, int x, int y, unsigned w, unsigned h, bool map = true);
    // Requests queued in the display's output buffer and not yet sent.
    static std::vector<std::uint8_t> Queued(Display *d);

    // The connection is still in step: a core round trip decodes the root
    // window's geometry, and (when the server has it) an XFree86-DRI reply
    // of the server's own is read intact after whatever came before.
    static void ExpectInStep(Display *d, bool withDri = true);
    void ExpectInStep() { ExpectInStep(dpy); }

private:
    static int RecordError(Display *d, XErrorEvent *event);
    static int RecordMissing(Display *d, const char *extension, const char *reason);
};

}  // namespace xct
