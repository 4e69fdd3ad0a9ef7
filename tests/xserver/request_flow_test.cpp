// Requests through the proxy as through Xvfb itself: numbered right however
// many wait unanswered, framed as Xvfb frames them, however large, and no
// client held up by another's unread replies.
#include <chrono>
#include <cstring>
#include <thread>

#include "child_process.h"
#include "raw_client.h"
#include "xserver_fixture.h"

namespace {

constexpr std::uint8_t kGetInputFocus = 43, kGrabServer = 36, kUngrabServer = 37, kGetImage = 73;

using XServerFlowTest = XServerTest;

// 70,000 moves before one XSync: the connection lives through them, the
// window ends where the last move put it, and each move's ConfigureNotify
// carries that move's number, as Xlib numbered it (its own round trips in
// between included).
TEST_F(XServerFlowTest, SeventyThousandMovesBeforeASyncKeepTheirNumbers) {
    constexpr int kMoves = 70000;
    auto place = [](int i) { return std::pair{1 + i % 250, 1 + i / 250 % 200}; };
    for (const std::string &name : {server->XvfbDisplayName(), server->DisplayName()}) {
        SCOPED_TRACE(name == server->DisplayName() ? "the emulated server" : "Xvfb");
        Display *d = XOpenDisplay(name.c_str());
        ASSERT_TRUE(d);
        Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 20, 20, 0, 0, 0);
        XSelectInput(d, win, StructureNotifyMask);
        XMapWindow(d, win);
        XSync(d, True);
        std::vector<unsigned long> serials;
        for (int i = 0; i < kMoves; ++i) {
            XMoveWindow(d, win, place(i).first, place(i).second);
            serials.push_back(NextRequest(d) - 1);
        }
        XSync(d, False);

        Window root;
        int x = -1, y = -1;
        unsigned w, h, border, depth;
        XGetGeometry(d, win, &root, &x, &y, &w, &h, &border, &depth);
        EXPECT_EQ(std::pair(x, y), place(kMoves - 1));
        std::size_t seen = 0, right = 0;
        for (XEvent e; XPending(d);) {
            XNextEvent(d, &e);
            if (e.type != ConfigureNotify || e.xconfigure.window != win) continue;
            right += seen < serials.size() && e.xconfigure.serial == serials[seen] &&
                     std::pair(e.xconfigure.x, e.xconfigure.y) == place(int(seen));
            ++seen;
        }
        EXPECT_EQ(seen, serials.size());
        EXPECT_EQ(right, serials.size()) << "ConfigureNotify events with their move's number and place";
        XCloseDisplay(d);
    }
}

// x11perf's window tests, tens of thousands of window changes between
// round trips, complete through the proxy.
TEST_F(XServerFlowTest, X11perfWindowsTestsAllComplete) {
    const std::string x11perf = "/usr/bin/x11perf";
    if (access(x11perf.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << x11perf;
    const std::vector<std::string> tests = {"-popup",  "-move",    "-umove",     "-movetree",
                                            "-resize", "-uresize", "-circulate", "-ucirculate"};
    // 400 repetitions a run: 80,000 changes of 200 windows before a round trip.
    std::vector<std::string> args = {x11perf, "-display", server->DisplayName(), "-repeat", "1", "-reps", "400"};
    args.insert(args.end(), tests.begin(), tests.end());
    Child perf;
    Spawn(perf, args, {}, false, "", true);
    ASSERT_GT(perf.pid, 0);
    const std::string output = perf.ReadAll();
    const int status = perf.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    std::size_t results = 0;  // one line a number of windows
    for (std::size_t at = 0; (at = output.find("/sec): ", at)) != std::string::npos; ++at) ++results;
    EXPECT_EQ(results, 8u * 7u) << output;
}

// A client that grabs the server behind replies it does not read holds up
// only itself: another client connects and is served.
TEST_F(XServerFlowTest, AGrabBehindUnreadRepliesLetsAnotherClientConnect) {
    Window win = MappedWindow(0, 0, 20, 20);
    RawClient grabber(server->DisplayName());
    ASSERT_TRUE(grabber.ok());
    // 320 x 240 x 4 bytes a reply, well over what the proxy queues for a client.
    for (int i = 0; i < 24; ++i)
        grabber.Send(RawClient::Request(kGetImage, 2 /* ZPixmap */, 5, {grabber.Root(), 0, 240u << 16 | 320u, ~0u}));
    grabber.Send(RawClient::Request(kGrabServer, 0, 1));
    grabber.Send(RawClient::Request(kUngrabServer, 0, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // for the proxy to take the grab in

    // A reply after a window change waits for the driver's thread; a hang
    // here or below ends the program (the watchdog).
    XMoveWindow(dpy, win, 5, 5);
    XSync(dpy, False);

    Display *other = XOpenDisplay(server->DisplayName().c_str());
    ASSERT_TRUE(other);
    XSync(other, False);
    XCloseDisplay(other);

    // Once it reads them, its grab comes and goes, and it is served on.
    for (int i = 1; i <= 24; ++i) {
        const std::vector<std::uint8_t> image = grabber.Next();
        ASSERT_EQ(image.size(), 32u + 320u * 240u * 4u) << "GetImage " << i;
        EXPECT_EQ(RawClient::Sequence(image), i);
    }
    EXPECT_EQ(grabber.RoundTrip(), (std::vector<RawClient::Answer>{{1, 0, 27, 0}})) << "after the grab and the ungrab";
    XSync(dpy, False);
    EXPECT_EQ(lastErrorCode, 0);
}

// A request of length 0 from a client that has not enabled BIG-REQUESTS:
// the answers on the wire up to a round trip after it, as Xvfb gives them.
TEST_F(XServerFlowTest, ARequestOfLengthZeroGetsXvfbsAnswerAndTheConnectionGoesOn) {
    using Answer = RawClient::Answer;
    auto answers = [](const std::string &display, std::uint8_t major) {
        RawClient c(display);
        if (!c.ok()) return std::vector<Answer>{};
        c.Send(RawClient::Request(major, 0, 0));
        return c.RoundTrip();
    };
    struct Case {
        const char *request;
        std::uint8_t major;
    } cases[] = {
        {"GetInputFocus", kGetInputFocus}, {"MapWindow", 8},        {"GrabServer", kGrabServer},
        {"NoOperation", 127},              {"a free opcode", 199},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        const auto expected = answers(server->XvfbDisplayName(), c.major);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(expected.back(), (Answer{1, 0, 2, 0})) << "Xvfb's round trip after it";
        EXPECT_EQ(answers(server->DisplayName(), c.major), expected);
    }
    // An emulated extension's request answers as a real server's extension would.
    const auto ours = std::uint8_t(Major(Extension::Dri));
    EXPECT_EQ(answers(server->DisplayName(), ours), (std::vector<Answer>{{0, BadLength, 1, ours}, {1, 0, 2, 0}}));
}

// A request longer than BIG-REQUESTS allows: Xvfb skips it and answers
// BadLength, and so does the proxy, without keeping it whole.
TEST_F(XServerFlowTest, ARequestOverTheMaximumGetsXvfbsBadLengthAndTheConnectionGoesOn) {
    using Answer = RawClient::Answer;
    auto answers = [](const std::string &display) {
        RawClient c(display);
        const std::size_t max = c.ok() ? c.EnableBigRequests() : 0;
        if (!max) return std::vector<Answer>{};
        c.Send(RawClient::BigRequest(64 /* PolyPoint */, 0, std::uint32_t(max / 4 + 1000), {c.Root()}));
        return c.RoundTrip();
    };
    const auto expected = answers(server->XvfbDisplayName());
    ASSERT_EQ(expected, (std::vector<Answer>{{0, BadLength, 3, 64}, {1, 0, 4, 0}}));
    EXPECT_EQ(answers(server->DisplayName()), expected);
}

// A PutImage of a 1920x1080 frame, 8 MiB in one request, sent in two
// parts as a client that writes slower than the proxy reads does.
TEST_F(XServerFlowTest, APutImageOfAFullHdFrameReachesTheScreen) {
    constexpr int kWidth = 1920, kHeight = 1080;
    RawClient client(server->DisplayName());
    ASSERT_TRUE(client.ok());
    ASSERT_GE(client.EnableBigRequests(), std::size_t(kWidth) * kHeight * 4 + 28);
    const std::uint32_t gc = client.IdBase() | 1;
    client.Send(RawClient::Request(55 /* CreateGC */, 0, 4, {gc, client.Root(), 0}));
    // The frame's bottom-right corner on the screen: the last bytes of the request.
    const int atX = 320 - kWidth, atY = 240 - kHeight;
    const std::uint32_t words = 7 + std::uint32_t(kWidth) * kHeight;
    std::vector<std::uint8_t> put = RawClient::BigRequest(
        72 /* PutImage */, 2 /* ZPixmap */, words,
        {client.Root(), gc, kHeight << 16 | kWidth, std::uint32_t(std::uint16_t(atY)) << 16 | std::uint16_t(atX),
         24u << 8});
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const std::uint32_t v = Pattern(x, y);
            std::memcpy(&put[28 + (std::size_t(y) * kWidth + std::size_t(x)) * 4], &v, 4);
        }
    const std::size_t part = 5u << 20;
    ASSERT_TRUE(client.Send(put.data(), part));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the proxy has read what there is
    ASSERT_TRUE(client.Send(put.data() + part, put.size() - part)) << "the rest of the request is read";
    ASSERT_EQ(client.RoundTrip(), (std::vector<RawClient::Answer>{{1, 0, 5, 0}})) << "no error, then the reply";

    auto screen = Pixels(DefaultRootWindow(dpy), 0, 0, 320, 240);
    ASSERT_EQ(screen.size(), 320u * 240u);
    for (auto [x, y] : {std::pair{0, 0}, {319, 0}, {0, 239}, {319, 239}, {160, 120}}) {
        SCOPED_TRACE(testing::Message() << "screen pixel " << x << "," << y);
        EXPECT_EQ(screen[std::size_t(y) * 320 + std::size_t(x)], Pattern(x - atX, y - atY));
    }
    EXPECT_EQ(lastErrorCode, 0);
}

}  // namespace
