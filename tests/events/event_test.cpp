// Input events from real input: a second client drives Xvfb's keyboard and
// pointer through XTest while the window of this backend has the focus and
// the pointer, and kwoOS_GetEvent reads what the server delivered.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "emulated_platform.h"

#include <X11/extensions/XTest.h>

#include "egl_stand_in.h"
#include "kw_hal_user_dri.h"

namespace {

// Every byte of an event is set to this before a poll, so a byte that differs afterwards was
// written by the call. Being nonzero, it also reveals stray zeroes.
constexpr unsigned char kFill = 0xA5;

// Fills with memset, not member by member, so that padding bytes carry the pattern too.
halEvent Filled() {
    halEvent e;
    std::memset(&e, kFill, sizeof e);
    return e;
}

// True when every byte of `e` from `offset` on still holds the fill.
bool FilledFrom(const halEvent &e, std::size_t offset) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(&e);
    for (std::size_t i = offset; i < sizeof e; ++i)
        if (bytes[i] != kFill) return false;
    return true;
}

// Works with two connections to one server: `dpy`, whose queue the backend reads, and `input`,
// which injects keys, buttons and motion. Injected input can be relied on to be in the queue of
// `dpy` only after Deliver, so tests inject, call Deliver and then poll.
class EventTest : public EmulatedPlatformTest<EventTest> {
public:
    // Large enough for two windows that do not overlap: the first ends at 300, 200, and the
    // second, which some tests put at 350, 250, ends at 550, 400.
    static emux::Config Platform() { return Screens({{640, 480, 24}}); }

protected:
    // In the window's own coordinates the last pixel is 199, 149, which the button and motion
    // cases use as their far corner.
    static constexpr int kX = 100, kY = 50, kWidth = 200, kHeight = 150;
    // The key reported as HAL_Q, typed after a key that should be dropped.
    static constexpr unsigned kKeyQ = 24;

    void SetUp() override {
        EmulatedPlatformTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be asked
        // about before `dpy` and `server` are used.
        if (HasFatalFailure()) return;
        window = Shown(kX, kY);
        input = XOpenDisplay(server->DisplayName().c_str());
        ASSERT_TRUE(input);
        int eventBase, errorBase, major, minor;
        ASSERT_TRUE(XTestQueryExtension(input, &eventBase, &errorBase, &major, &minor));
        XAutoRepeatOff(input);  // a held key stays one press
        PointAndFocus(window, 10, 20);
    }
    void TearDown() override {
        // Null when SetUp stopped before opening the second connection.
        if (input) XCloseDisplay(input);
        EmulatedPlatformTest::TearDown();
    }

    // A window of this backend, mapped, at (x, y) of the screen.
    HALNativeWindowType Shown(int x, int y) {
        HALNativeWindowType w = 0;
        EXPECT_EQ(kwoOS_CreateWindow(dpy, x, y, kWidth, kHeight, &w), kwvSTATUS_OK);
        EXPECT_EQ(kwoOS_ShowWindow(dpy, w), kwvSTATUS_OK);
        // Waits until the server has mapped the window. The other connection focuses it next, and
        // X refuses the focus to a window that is not viewable.
        XSync(dpy, False);
        return w;
    }
    // Pointer into `w` at (x, y), focus on `w`; what that delivers is dropped.
    void PointAndFocus(HALNativeWindowType w, int x, int y) {
        XWarpPointer(input, 0, w, 0, 0, 0, 0, x, y);
        XSetInputFocus(input, w, RevertToPointerRoot, CurrentTime);
        // The order matters: the first sync makes the server carry out the warp and the focus
        // change, the second fetches the events these caused and discards them. It empties the
        // whole queue of `dpy`, including events of other windows.
        XSync(input, False);
        XSync(dpy, True);
    }

    // The last argument of the XTest calls is a delay in milliseconds; CurrentTime is 0, so the
    // input takes effect at once.
    void Key(unsigned code, bool press) { XTestFakeKeyEvent(input, code, press, CurrentTime); }
    void Tap(unsigned code) {
        Key(code, true);
        Key(code, false);
    }
    void Button(unsigned button, bool press) { XTestFakeButtonEvent(input, button, press, CurrentTime); }
    // Pointer to (x, y) of the first window.
    void MoveTo(int x, int y) { XTestFakeMotionEvent(input, DefaultScreen(input), kX + x, kY + y, CurrentTime); }
    // The server has handled the fake input, and the events it delivered to
    // this backend's connection are in that connection's queue.
    void Deliver() {
        // With the two syncs swapped, the round trip on `dpy` could end before the fake input was
        // handled, and a poll could miss it.
        XSync(input, False);
        XSync(dpy, False);
    }

    kweSTATUS Get(halEvent &e) {
        // Filled anew for each call, so that the checks see only what this poll wrote.
        e = Filled();
        return kwoOS_GetEvent(dpy, window, &e);
    }
    void ExpectKey(halKeys scancode, int key, int pressed) {
        halEvent e;
        ASSERT_EQ(Get(e), kwvSTATUS_OK);
        EXPECT_EQ(e.type, HAL_KEYBOARD);
        EXPECT_EQ(e.data.keyboard.scancode, scancode);
        EXPECT_EQ(int(e.data.keyboard.key), key);
        EXPECT_EQ(int(e.data.keyboard.pressed), pressed);
        // `pressed` is the last byte a keyboard event may write; everything behind it must keep
        // the fill.
        EXPECT_TRUE(FilledFrom(e, offsetof(halEvent, data.keyboard.pressed) + 1));
    }
    void ExpectClose() {
        halEvent e;
        ASSERT_EQ(Get(e), kwvSTATUS_OK);
        EXPECT_EQ(e.type, HAL_CLOSE);
        // A close carries no data, so only the part before `data` may change.
        EXPECT_TRUE(FilledFrom(e, offsetof(halEvent, data)));
    }
    void ExpectNothing() {
        halEvent e;
        EXPECT_EQ(Get(e), kwvSTATUS_NOT_FOUND);
        // A poll that finds nothing must not write even the type.
        EXPECT_TRUE(FilledFrom(e, 0));
    }

    HALNativeWindowType window = 0;
    // Owned by the fixture: opened in SetUp, closed in TearDown.
    Display *input = nullptr;
};

// The expected `key` is a character code where the map gives one, such as 65 for A and 32 for
// space, and 0 for keys such as F1 or Escape.
TEST_F(EventTest, KeysGoThroughTheKeyMap) {
    struct Case {
        unsigned code;
        halKeys scancode;  // HAL_UNKNOWN: dropped
        int key;
    } cases[] = {
        {38, HAL_A, 65},          {67, HAL_F1, 0},         {22, HAL_BACKSPACE, 0},
        {65, HAL_SPACE, 32},      {49, HAL_BACKQUOTE, 96}, {9, HAL_ESCAPE, 0},
        {19, HAL_0, 48},          {63, HAL_PAD_ASTERISK, 42}, {90, HAL_PAD_0, 0},
        {117, HAL_MENU, 0},       {101, HAL_UNKNOWN, 0},   {114, HAL_UNKNOWN, 0},
        {8, HAL_UNKNOWN, 0},      {127, HAL_UNKNOWN, 0},   {128, HAL_UNKNOWN, 0},
        {255, HAL_UNKNOWN, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "key code " << c.code);
        Tap(c.code);
        // With key code 101, for instance, the queue holds its press and release and then those of
        // Q. The first poll must already return the press of Q, which shows that a dropped event
        // does not end the search.
        if (c.scancode == HAL_UNKNOWN) Tap(kKeyQ);  // examined next
        Deliver();
        if (c.scancode == HAL_UNKNOWN) {
            ExpectKey(HAL_Q, 'Q', 1);
            ExpectKey(HAL_Q, 'Q', 0);
        } else {
            ExpectKey(c.scancode, c.key, 1);
            ExpectKey(c.scancode, c.key, 0);
        }
        ExpectNothing();
    }
    EXPECT_EQ(XErrorLog::count, 0);
}

// An X release event carries the state from just before it, so the released button still counts as
// held. With button 1 held and button 3 released, left is 0x100 and right is 0x400, the X masks of
// those buttons, while middle stays 0.
TEST_F(EventTest, ButtonReleaseReportsTheButtonsHeldBeforeIt) {
    struct Case {
        std::vector<unsigned> held;
        unsigned button;
        int x, y;
        int left, middle, right;
    } cases[] = {
        {{}, 1, 5, 7, 0x100, 0, 0},
        {{}, 2, 150, 100, 0, 0x200, 0},
        {{}, 3, 199, 149, 0, 0, 0x400},
        {{1}, 3, 0, 0, 0x100, 0, 0x400},
        {{1, 2}, 3, 30, 40, 0x100, 0x200, 0x400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "button " << c.button << " at " << c.x << "," << c.y);
        // Moves the pointer before any button goes down and drops the motion, so the release is
        // the first event that can be reported.
        PointAndFocus(window, c.x, c.y);
        for (unsigned b : c.held) Button(b, true);
        Button(c.button, true);
        Button(c.button, false);
        Deliver();
        halEvent e;
        ASSERT_EQ(Get(e), kwvSTATUS_OK);
        EXPECT_EQ(e.type, HAL_BUTTON);
        EXPECT_EQ(e.data.button.left, c.left);
        EXPECT_EQ(e.data.button.middle, c.middle);
        EXPECT_EQ(e.data.button.right, c.right);
        EXPECT_EQ(e.data.button.x, c.x);
        EXPECT_EQ(e.data.button.y, c.y);
        ExpectNothing();  // the presses gave nothing
        // Lets go of the held buttons and discards their releases; otherwise the next case would
        // start with them in its state.
        for (unsigned b : c.held) Button(b, false);
        Deliver();
        XSync(dpy, True);
    }
}

TEST_F(EventTest, MotionReportsThePositionInTheWindow) {
    // Each point differs from the one before it, and the first from the 10, 20 set in SetUp, so
    // every step is a real movement.
    const struct {
        int x, y;
    } points[] = {{5, 7}, {150, 100}, {199, 149}, {0, 0}};
    for (const auto &p : points) {
        SCOPED_TRACE(::testing::Message() << p.x << "," << p.y);
        MoveTo(p.x, p.y);
        Deliver();
        halEvent e;
        ASSERT_EQ(Get(e), kwvSTATUS_OK);
        EXPECT_EQ(e.type, HAL_POINTER);
        EXPECT_EQ(e.data.pointer.x, p.x);
        EXPECT_EQ(e.data.pointer.y, p.y);
        EXPECT_TRUE(FilledFrom(e, offsetof(halEvent, data.pointer.y) + sizeof e.data.pointer.y));
        ExpectNothing();
    }
}

// Types of the events in the connection's queue, which stays as it is.
std::vector<int> QueuedTypes(Display *dpy) {
    // The predicate refuses every event, so XCheckIfEvent visits the whole queue and removes
    // nothing; the types are gathered as a side effect.
    std::vector<int> types;
    XEvent event;
    XCheckIfEvent(
        dpy, &event,
        [](Display *, XEvent *e, XPointer arg) {
            // A lambda passed as a C callback cannot capture, so the vector travels through the
            // callback's argument.
            reinterpret_cast<std::vector<int> *>(arg)->push_back(e->type);
            return Bool(False);
        },
        reinterpret_cast<XPointer>(&types));
    return types;
}

// Another window of the same connection keeps its events queued for the
// application, in their order, whatever the window asked about takes.
TEST_F(EventTest, OnlyTheWindowsOwnEventsAreTaken) {
    HALNativeWindowType other = Shown(350, 250);
    PointAndFocus(other, 3, 4);
    Tap(38);
    // MoveTo counts from the first window, so screen coordinates are given here: 410, 320 is 60,
    // 70 inside the other window.
    XTestFakeMotionEvent(input, DefaultScreen(input), 350 + 60, 250 + 70, CurrentTime);
    Deliver();
    // Pointer and focus back to the first window, with the queue kept.
    XWarpPointer(input, 0, window, 0, 0, 0, 0, 5, 6);
    XSetInputFocus(input, window, RevertToPointerRoot, CurrentTime);
    Tap(65);
    Deliver();

    halEvent e;
    // The queue now holds the other window's press, release and motion, followed by this window's
    // motion, press and release. The poll has to pass over the first three without removing them.
    ASSERT_EQ(Get(e), kwvSTATUS_OK);
    EXPECT_EQ(e.type, HAL_POINTER);
    EXPECT_EQ(e.data.pointer.x, 5);
    EXPECT_EQ(e.data.pointer.y, 6);
    ExpectKey(HAL_SPACE, ' ', 1);
    ExpectKey(HAL_SPACE, ' ', 0);
    ExpectNothing();
    std::vector<int> left;
    XEvent event;
    while (XCheckWindowEvent(dpy, other, ~0L, &event)) left.push_back(event.type);
    EXPECT_EQ(left, (std::vector<int>{KeyPress, KeyRelease, MotionNotify})) << "the other window's, in order";
    // Nothing is left over once both windows' events are taken.
    EXPECT_EQ(QLength(dpy), 0);
}

// A window manager asks a window to close with a WM_PROTOCOLS message: it is
// HAL_CLOSE, as a termination signal is, in its place among the window's
// events.  Other client messages of the window are dropped; one for another
// window stays queued.
TEST_F(EventTest, AWindowManagersCloseRequestIsReportedAsClose) {
    HALNativeWindowType other = Shown(350, 250);
    const Atom protocols = XInternAtom(input, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(input, "WM_DELETE_WINDOW", False);
    const Atom takeFocus = XInternAtom(input, "WM_TAKE_FOCUS", False);
    // With an empty event mask the server sends the message to the client that created the window,
    // here the connection of `dpy`, whatever events it selected.
    auto send = [&](HALNativeWindowType to, Atom type, Atom protocol) {
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = to;
        message.xclient.message_type = type;
        message.xclient.format = 32;
        message.xclient.data.l[0] = long(protocol);
        message.xclient.data.l[1] = CurrentTime;
        XSendEvent(input, to, False, NoEventMask, &message);
    };
    Tap(38);
    send(window, protocols, takeFocus);
    send(window, takeFocus, deleteWindow);  // not a WM_PROTOCOLS message
    send(other, protocols, deleteWindow);
    send(window, protocols, deleteWindow);
    Deliver();

    // The two unrelated messages lie between the key release and the close request, so the third
    // poll must drop both and skip the other window's request to reach the close.
    ExpectKey(HAL_A, 'A', 1);
    ExpectKey(HAL_A, 'A', 0);
    ExpectClose();
    ExpectNothing();
    XEvent event;
    // Client messages belong to no event mask, so they are looked up by type; XCheckWindowEvent
    // would not find them.
    ASSERT_TRUE(XCheckTypedWindowEvent(dpy, other, ClientMessage, &event)) << "the other window's request stays";
    EXPECT_EQ(Atom(event.xclient.data.l[0]), deleteWindow);
    EXPECT_EQ(QLength(dpy), 0);
}

TEST_F(EventTest, ExposeAndConfigureAreDropped) {
    // XSelectInput replaces this client's whole mask for the window, so the input events are named
    // again beside the two added masks.
    XSelectInput(dpy, window,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     ExposureMask | StructureNotifyMask);
    XMoveResizeWindow(dpy, window, kX + 5, kY + 5, kWidth + 20, kHeight + 20);
    XUnmapWindow(dpy, window);
    XMapWindow(dpy, window);
    XSync(dpy, False);
    // Makes sure both kinds of event really are queued; with an empty queue the check below would
    // pass without testing anything.
    const std::vector<int> types = QueuedTypes(dpy);
    EXPECT_NE(std::find(types.begin(), types.end(), Expose), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), ConfigureNotify), types.end());
    ExpectNothing();
    // The single poll that found nothing has also removed the events it dropped.
    EXPECT_EQ(QLength(dpy), 0);
}

TEST_F(EventTest, BadArgumentsReadNothing) {
    Tap(38);
    Deliver();
    const int queued = QLength(dpy);
    // The press and the release of one key.
    ASSERT_EQ(queued, 2);
    struct Case {
        Display *display;
        HALNativeWindowType window;
        bool event;
    } cases[] = {{nullptr, window, true}, {dpy, 0, true}, {dpy, window, false}, {nullptr, 0, false}};
    for (const auto &c : cases) {
        halEvent e = Filled();
        // Each case spoils at least one argument. Neither the event nor the queue length may
        // change, and after the loop both key events can still be read.
        EXPECT_EQ(kwoOS_GetEvent(c.display, c.window, c.event ? &e : nullptr), kwvSTATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(FilledFrom(e, 0));
        EXPECT_EQ(QLength(dpy), queued);
    }
    ExpectKey(HAL_A, 'A', 1);
    ExpectKey(HAL_A, 'A', 0);
}

// ---- threads ----

class EventThreadsTest : public EventTest {};

// Two threads poll the one connection at once: every key event reaches
// exactly one poll, of its own window.
TEST_F(EventThreadsTest, TwoThreadsReadingTheQueueTakeEachEventOnce) {
    HALNativeWindowType other = Shown(350, 250);
    struct Case {
        const char *name;
        bool sameWindow;
    } cases[] = {{"each thread its own window", false}, {"both threads one window", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const HALNativeWindowType polled[2] = {window, c.sameWindow ? window : other};
        std::atomic<bool> stop{false};
        std::atomic<int> presses{0}, strays{0};
        // Each poller appends only to its own vector, and the vectors are read after the join, so
        // they need no lock.
        std::vector<halKeys> seen[2];
        std::vector<std::thread> pollers;
        for (int i = 0; i < 2; ++i)
            pollers.emplace_back([&, i] {
                while (!stop) {
                    halEvent e;
                    if (kwoOS_GetEvent(dpy, polled[i], &e) != kwvSTATUS_OK) {
                        std::this_thread::yield();
                    } else if (e.type == HAL_KEYBOARD && e.data.keyboard.pressed) {
                        seen[i].push_back(e.data.keyboard.scancode);
                        // Only presses are counted. Releases are ignored, as is the pointer motion
                        // that the warps cause; any other type is a stray.
                        ++presses;
                    } else if (e.type != HAL_KEYBOARD && e.type != HAL_POINTER) {
                        ++strays;
                    }
                }
            });
        // Ten keys into each window in turn, moving the focus meanwhile.
        constexpr unsigned kFirstKeys[2] = {24, 38};  // Q to P, A to ;
        const HALNativeWindowType typedInto[2] = {window, c.sameWindow ? window : other};
        std::vector<halKeys> expected[2];
        for (int i = 0; i < 2; ++i) {
            // No sync is needed between warp, focus and keys: the server handles the requests of
            // one connection in order.
            XWarpPointer(input, 0, typedInto[i], 0, 0, 0, 0, 5, 5);
            XSetInputFocus(input, typedInto[i], RevertToPointerRoot, CurrentTime);
            for (unsigned k = kFirstKeys[i]; k < kFirstKeys[i] + 10; ++k) {
                // Key codes 24 to 33 go to the first window and 38 to 47 to the second, or all
                // twenty to the first when both threads share it.
                Tap(k);
                expected[i].push_back(KeyOfCode(k));
            }
        }
        XSync(input, False);
        // Waits at most 1000 times 10 ms, about ten seconds, and ends as soon as all twenty
        // presses are seen.
        for (int wait = 0; wait < 1000 && presses < 20; ++wait) {
            const timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        stop = true;
        for (std::thread &t : pollers) t.join();

        EXPECT_EQ(presses, 20);
        EXPECT_EQ(strays, 0);
        if (c.sameWindow) {
            // Which thread gets which key is up to the scheduler, so the two lists are joined and
            // sorted. Sorting keeps duplicates, so a key taken twice or lost still makes the lists
            // differ.
            std::vector<halKeys> all = seen[0], typed = expected[0];
            all.insert(all.end(), seen[1].begin(), seen[1].end());
            typed.insert(typed.end(), expected[1].begin(), expected[1].end());
            std::sort(all.begin(), all.end());
            std::sort(typed.begin(), typed.end());
            EXPECT_EQ(all, typed) << "each key once, between the two";
        } else {
            EXPECT_EQ(seen[0], expected[0]) << "the first window's keys, in order";
            EXPECT_EQ(seen[1], expected[1]) << "the other window's keys, in order";
        }
        // The pollers may stop before the last releases are read; these are discarded so the next
        // case starts with an empty queue.
        XSync(dpy, True);
    }
}

// ---- the termination request ----

class SignalTest : public EventTest {
protected:
    void SetUp() override {
        EventTest::SetUp();
        if (HasFatalFailure()) return;
        // Checked before loading, so that a different libEGL.so is not picked up.
        ASSERT_TRUE(StandInFirstOnLibraryPath()) << "run through ctest, which puts the test's libEGL.so first";
        ASSERT_EQ(kwoOS_LoadEGLLibrary(&egl), kwvSTATUS_OK);
    }
    void TearDown() override {
        if (egl) {
            // Does not stop at a failure, so the base TearDown still runs.
            EXPECT_EQ(kwoOS_FreeEGLLibrary(egl), kwvSTATUS_OK);
        }
        EventTest::TearDown();
    }
    kwtHANDLE egl = nullptr;
};

TEST_F(SignalTest, SigintIsReportedAsCloseAfterTheQueuedEvents) {
    Tap(38);
    Tap(65);
    Deliver();
    // raise returns only after a handler has run in this thread, so the request is already pending
    // at the first poll.
    ASSERT_EQ(raise(SIGINT), 0);
    halEvent e = Filled();
    EXPECT_EQ(kwoOS_GetEvent(dpy, 0, &e), kwvSTATUS_INVALID_ARGUMENT);  // neither events nor the close taken
    ExpectKey(HAL_A, 'A', 1);
    ExpectKey(HAL_A, 'A', 0);
    ExpectKey(HAL_SPACE, ' ', 1);
    ExpectKey(HAL_SPACE, ' ', 0);
    // The signal came before any poll, yet its close is reported only after the four key events
    // that were queued.
    ExpectClose();
    ExpectNothing();
}

TEST_F(SignalTest, BurstOfSignalsIsOneCloseAndTheHandlersStay) {
    // Three signals before a poll give one close, so requests are not counted. The second round
    // shows that the handlers survive a delivery: had one been reset, the default action would end
    // the process.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(raise(SIGINT), 0);
        ASSERT_EQ(raise(SIGQUIT), 0);
        ASSERT_EQ(raise(SIGINT), 0);
        ExpectClose();
        ExpectNothing();
    }
    struct sigaction onInt {}, onQuit {};
    // A null new action only queries the one in force.
    ASSERT_EQ(sigaction(SIGINT, nullptr, &onInt), 0);
    ASSERT_EQ(sigaction(SIGQUIT, nullptr, &onQuit), 0);
    EXPECT_EQ(onInt.sa_handler, onQuit.sa_handler);
    EXPECT_NE(onInt.sa_handler, SIG_DFL);
    EXPECT_NE(onInt.sa_handler, SIG_IGN);
}

TEST_F(SignalTest, SignalToTheProcessReachesTheNextPoll) {
    // Any thread of the process may take it; the poll sees the flag once set.
    ASSERT_EQ(kill(getpid(), SIGQUIT), 0);
    halEvent e{};
    // Starts as not found so that the loop polls at least once. It retries for up to about ten
    // seconds, and any other status, an error included, ends it.
    kweSTATUS status = kwvSTATUS_NOT_FOUND;
    for (int i = 0; i < 1000 && status == kwvSTATUS_NOT_FOUND; ++i) {
        status = Get(e);
        if (status == kwvSTATUS_NOT_FOUND) {
            const timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    ASSERT_EQ(status, kwvSTATUS_OK);
    EXPECT_EQ(e.type, HAL_CLOSE);
    // The close is reported once, not on every later poll.
    ExpectNothing();
}

}  // namespace
