/*
 * Runs one emulated two-screen X server and one Xlib connection for a whole suite, and brings the
 * emulated state back to its start before each test. Xlib's handlers get no user pointer, so the
 * errors and missing-extension reports they record go to static lists, which SetUp empties and
 * TearDown turns into failures. The helpers let a test script the server's next answers, read the
 * bytes still queued in the client and check that the reply stream can still be decoded.
 */
#include "xclient_fixture.h"

#include <exception>

#include "orb_emu.h"
#include "xf86dri_client.h"

namespace xct {

emux::XServer *XClientTest::server = nullptr;
Display *XClientTest::dpy = nullptr;
std::vector<CapturedError> XClientTest::errors;
std::vector<std::string> XClientTest::missingReports;

// Replaces Xlib's default handler, which would end the process at the first error. Xlib ignores
// the value returned.
int XClientTest::RecordError(Display *, XErrorEvent *event) {
    errors.push_back({event->error_code, event->request_code, event->minor_code, event->serial});
    return 0;
}

int XClientTest::RecordMissing(Display *, const char *extension, const char *) {
    missingReports.emplace_back(extension ? extension : "");
    return 0;
}

void XClientTest::SetUpTestSuite() {
    emux::Config config;
    config.screens = {emux::ScreenConfig{kScreen0Width, kScreen0Height, 24},
                      emux::ScreenConfig{kScreen1Width, kScreen1Height, 24}};
    try {
        server = new emux::XServer(config);
    } catch (const std::exception &e) {
        startFailure = e.what();  // every test fails with it, not skipped
        return;
    }
    XSetErrorHandler(RecordError);
    XSetExtensionErrorHandler(RecordMissing);
    dpy = XOpenDisplay(server->DisplayName().c_str());
    ASSERT_NE(dpy, nullptr) << "cannot open " << server->DisplayName();
}

void XClientTest::TearDownTestSuite() {
    // Closed while the server still runs: XCloseDisplay talks to it, and a broken connection would
    // make Xlib end the process.
    if (dpy) XCloseDisplay(dpy);
    dpy = nullptr;
    delete server;
    server = nullptr;
}

void XClientTest::SetUp() {
    ASSERT_TRUE(server) << "the emulated platform did not start: " << startFailure;
    ASSERT_NE(dpy, nullptr);
    orbemu::Reset();
    server->Reset();
    errors.clear();
    missingReports.clear();
}

void XClientTest::TearDown() {
    if (!dpy) return;
    // Errors of requests without a reply arrive late. The round trip brings them in now, so that
    // they count against this test and not the next.
    XSync(dpy, False);
    for (const auto &e : errors)
        ADD_FAILURE() << "unexpected X error " << e.errorCode << " on request " << e.requestCode
                      << "." << e.minorCode;
    for (const auto &m : missingReports) ADD_FAILURE() << "unexpected missing-extension report: " << m;
}

Codes XClientTest::CodesOf(Display *d, Extension e) {
    Codes c;
    EXPECT_TRUE(XQueryExtension(d, emux::ExtensionName(e), &c.major, &c.firstEvent, &c.firstError));
    return c;
}

void XClientTest::ScriptReply(Extension e, int minor, const Reply &reply) {
    emux::ScriptedAnswer a;
    a.kind = emux::ScriptedAnswer::Kind::Reply;
    a.bytes = reply.Bytes();
    server->Script(e, minor, std::move(a));
}

void XClientTest::ScriptError(Extension e, int minor, std::uint8_t code) {
    emux::ScriptedAnswer a;
    a.kind = emux::ScriptedAnswer::Kind::Error;
    a.errorCode = code;
    server->Script(e, minor, std::move(a));
}

Window XClientTest::MakeWindow(int screen, int x, int y, unsigned w, unsigned h, bool map) {
    Window win = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), x, y, w, h, 0, 0, 0);
    if (map) XMapWindow(dpy, win);
    XSync(dpy, False);
    return win;
}

std::vector<std::uint8_t> XClientTest::Queued(Display *d) {
    // The bytes from buffer up to bufptr are those not yet sent. After a flush the two are equal
    // and the result is empty.
    return std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t *>(d->buffer),
                                     reinterpret_cast<std::uint8_t *>(d->bufptr));
}

void XClientTest::ExpectInStep(Display *d, bool withDri) {
    Window root = 0;
    int x = -1, y = -1;
    unsigned w = 0, h = 0, border = 1, depth = 0;
    ASSERT_TRUE(XGetGeometry(d, RootWindow(d, 0), &root, &x, &y, &w, &h, &border, &depth));
    EXPECT_EQ(root, RootWindow(d, 0));
    EXPECT_EQ(w, unsigned(kScreen0Width));
    EXPECT_EQ(h, unsigned(kScreen0Height));
    EXPECT_EQ(depth, 24u);
    if (!withDri) return;
    int major = -1, minor = -1, patch = -1;
    ASSERT_TRUE(XF86DRIQueryVersion(d, &major, &minor, &patch));
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(patch, 0);
}

}  // namespace xct
