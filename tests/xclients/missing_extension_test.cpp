// A server without one of the extensions.  libXext remembers per display
// whether the server has an extension, so each test opens a connection of
// its own after the extension is withdrawn.
#include <functional>

#include "calls.h"
#include "xclient_fixture.h"
#include "xf86dri_client.h"
#include "zelext_client.h"

namespace xct {
namespace {

// Calls the client libraries on a connection whose server lacks one extension, and checks that
// they fail locally. A test withdraws the extension, opens its own display, and passes a table of
// calls to Run, which counts the reports in the shared missingReports list and looks at the
// server's request log. Output arguments are preset to marker values, so a stray write shows up.
// The last test restores the extension and connects again. The fixture's own connection is not
// used for these calls, and each test closes the displays it opens.
class XClientMissingExtension : public XClientTest {
protected:
    // The order matters: the extension is gone before the connection exists, so no lookup on it
    // can have succeeded. A failed open is only recorded here and null is returned, so callers
    // assert on the result; they also own the display and close it.
    Display *OpenWithout(Extension e) {
        server->SetExtensionAvailable(e, false);
        Display *d = XOpenDisplay(server->DisplayName().c_str());
        EXPECT_NE(d, nullptr);
        return d;
    }

    struct Case {
        const char *name;
        // Returns true when the call reports failure and each output still holds its marker value.
        std::function<bool(Display *)> failsUntouched;
    };

    // Each call fails with exactly one report naming the extension and
    // writes nothing; none of them sends a request.
    static void Run(Display *d, Extension e, const std::vector<Case> &cases) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // Comparing with the count before the call catches both a missing report and a second
            // one.
            const std::size_t before = missingReports.size();
            EXPECT_TRUE(c.failsUntouched(d));
            ASSERT_EQ(missingReports.size(), before + 1);
            EXPECT_EQ(missingReports.back(), emux::ExtensionName(e));
        }
        // A request sent by mistake could still sit in Xlib's output buffer. This pushes it out,
        // so that the empty log below means something.
        XSync(d, False);
        EXPECT_TRUE(Queued(d).empty());
        EXPECT_TRUE(server->Requests(e).empty());
        // Leaves the list empty for the caller's own checks. A failed ASSERT above leaves only
        // Run, not the test that called it.
        missingReports.clear();
    }
};

TEST_F(XClientMissingExtension, EveryXF86DRIRequestReportsOnceAndSendsNothing) {
    Display *d = OpenWithout(Extension::Dri);
    ASSERT_NE(d, nullptr);
    const std::vector<Case> cases = {
        {"QueryVersion",
         [](Display *d) {
             // The three outputs share one marker, and the result is true only if the call failed
             // and all three still hold it.
             int a = kUntouched, b = kUntouched, c = kUntouched;
             return !XF86DRIQueryVersion(d, &a, &b, &c) && a == kUntouched && b == kUntouched &&
                    c == kUntouched;
         }},
        {"QueryDirectRenderingCapable",
         [](Display *d) {
             int a = kUntouched;
             return !XF86DRIQueryDirectRenderingCapable(d, 0, &a) && a == kUntouched;
         }},
        {"OpenConnection",
         [](Display *d) {
             drm_handle_t h = kUntouchedU;
             char *s = kUntouchedString;
             return !XF86DRIOpenConnection(d, 0, &h, &s) && h == kUntouchedU &&
                    s == kUntouchedString;
         }},
        {"AuthConnection", [](Display *d) { return !XF86DRIAuthConnection(d, 0, 1); }},
        {"CloseConnection", [](Display *d) { return !XF86DRICloseConnection(d, 0); }},
        {"GetClientDriverName",
         [](Display *d) {
             int a = kUntouched, b = kUntouched, c = kUntouched;
             char *s = kUntouchedString;
             return !XF86DRIGetClientDriverName(d, 0, &a, &b, &c, &s) && a == kUntouched &&
                    b == kUntouched && c == kUntouched && s == kUntouchedString;
         }},
        {"CreateContextWithConfig",
         [](Display *d) {
             XID ctx = kUntouchedU;
             drm_context_t hw = kUntouchedU;
             return !XF86DRICreateContextWithConfig(d, 0, 0, &ctx, &hw) && ctx == kUntouchedU &&
                    hw == kUntouchedU;
         }},
        {"CreateContext",
         [](Display *d) {
             XID ctx = kUntouchedU;
             drm_context_t hw = kUntouchedU;
             // This variant takes a Visual where the one before takes a config number, so it needs
             // a real one from the display.
             return !XF86DRICreateContext(d, 0, DefaultVisual(d, 0), &ctx, &hw) &&
                    ctx == kUntouchedU && hw == kUntouchedU;
         }},
        {"DestroyContext", [](Display *d) { return !XF86DRIDestroyContext(d, 0, 0x1234); }},
        {"CreateDrawable",
         [](Display *d) {
             // The id 0x1234 need not name anything, because the call has to fail before a request
             // is sent.
             drm_drawable_t h = kUntouchedU;
             return !XF86DRICreateDrawable(d, 0, 0x1234, &h) && h == kUntouchedU;
         }},
        {"DestroyDrawable", [](Display *d) { return !XF86DRIDestroyDrawable(d, 0, 0x1234); }},
        {"GetDrawableInfo",
         [](Display *d) {
             DriInfo info;
             return !info.Get(d, 0x1234) && info.Untouched();
         }},
        {"GetDeviceInfo",
         [](Display *d) {
             drm_handle_t h = kUntouchedU;
             int a = kUntouched, b = kUntouched, c = kUntouched, e = kUntouched;
             // The marker is only compared as an address, so the string marker serves for a void
             // pointer too.
             void *p = kUntouchedString;
             return !XF86DRIGetDeviceInfo(d, 0, &h, &a, &b, &c, &e, &p) && h == kUntouchedU &&
                    a == kUntouched && b == kUntouched && c == kUntouched && e == kUntouched &&
                    p == kUntouchedString;
         }},
    };
    Run(d, Extension::Dri, cases);

    // Asking whether the extension is there is no error: no report.
    int event = kUntouched, error = kUntouched;
    EXPECT_FALSE(XF86DRIQueryExtension(d, &event, &error));
    EXPECT_EQ(event, kUntouched);
    EXPECT_EQ(error, kUntouched);
    // Full-screen mode answers as always, without traffic or report.
    EXPECT_FALSE(XF86DRIOpenFullScreen(d, 0, 0x1234));
    EXPECT_TRUE(XF86DRICloseFullScreen(d, 0, 0x1234));
    XSync(d, False);
    EXPECT_TRUE(missingReports.empty());
    EXPECT_TRUE(server->Requests().empty());

    // The other extension is unaffected.
    EXPECT_EQ(ZELEXTFULLScreenInfo(d, 0, DefaultRootWindow(d)), 0);
    // A return of 0 also stands for failure, so the logged request is what proves that the call
    // reached the server.
    EXPECT_EQ(server->Requests(Extension::Zelext).size(), 1u);
    // false because this connection has no XFree86-DRI for the check to rely on.
    ExpectInStep(d, false);
    XCloseDisplay(d);
}

TEST_F(XClientMissingExtension, EveryZelextRequestReportsOnceAndSendsNothing) {
    Display *d = OpenWithout(Extension::Zelext);
    ASSERT_NE(d, nullptr);
    const std::vector<Case> cases = {
        {"DrawableFlush", [](Display *d) { return !ZELEXTDrawableFlush(d, 0, 0x1234); }},
        {"DrawableSetFlag", [](Display *d) { return !ZELEXTDrawableSetFlag(d, 0, 0x1234, 1); }},
        {"DrawableInfo",
         [](Display *d) {
             ZelInfo info;
             return !info.Get(d, 0x1234) && info.Untouched();
         }},
        {"DrawableInfo2",
         [](Display *d) {
             ZelInfo info;
             return !info.Get2(d, 0x1234) && info.Untouched();
         }},
        {"FULLScreenInfo", [](Display *d) { return ZELEXTFULLScreenInfo(d, 0, 0x1234) == 0; }},
    };
    // FULLScreenInfo returns 0 both for a window that is not covered and for a failure; the report
    // counted in Run tells them apart.
    Run(d, Extension::Zelext, cases);
    ExpectInStep(d, true);  // XFree86-DRI is still there
    XCloseDisplay(d);
}

// Closing a display drops libXext's record of it, so a later connection
// finds the extension the server now has.
TEST_F(XClientMissingExtension, ClosingTheDisplayForgetsTheLookup) {
    // Each pass ends with its extension available again, so the second pass lacks only zelext.
    for (Extension e : {Extension::Dri, Extension::Zelext}) {
        SCOPED_TRACE(emux::ExtensionName(e));
        Display *d = OpenWithout(e);
        ASSERT_NE(d, nullptr);
        int event = kUntouched, error = kUntouched;
        if (e == Extension::Dri) {
            // The first use makes libXext record the extension as absent; without it there would
            // be nothing to forget.
            EXPECT_FALSE(XF86DRIQueryExtension(d, &event, &error));
        } else {
            EXPECT_EQ(ZELEXTFULLScreenInfo(d, 0, DefaultRootWindow(d)), 0);
        }
        XCloseDisplay(d);
        // The zelext call above left a report, while the DRI query does not make one. Clearing
        // here lets the check after reconnecting start from zero.
        missingReports.clear();

        server->SetExtensionAvailable(e, true);
        // The new Display may land at the address of the closed one, so a record left behind could
        // be mistaken for its own.
        d = XOpenDisplay(server->DisplayName().c_str());
        ASSERT_NE(d, nullptr);
        // Done after the connection is open, so that the count of 1 below covers just the call
        // under test.
        server->ClearRequests();
        if (e == Extension::Dri) {
            EXPECT_TRUE(XF86DRIQueryExtension(d, &event, &error));
            EXPECT_EQ(error, CodesOf(d, e).firstError);
        } else {
            EXPECT_EQ(ZELEXTFULLScreenInfo(d, 0, DefaultRootWindow(d)), 0);
            // The return value is 0 with and without the extension, so only the request log shows
            // that the lookup now succeeds.
            EXPECT_EQ(server->Requests(e).size(), 1u);
        }
        EXPECT_TRUE(missingReports.empty());
        ExpectInStep(d, true);
        XCloseDisplay(d);
    }
}

}  // namespace
}  // namespace xct
