// Native windows, checked against what the X server holds.
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include "emulated_platform.h"

#include <X11/Xutil.h>
#include "kw_hal_user_dri.h"

namespace {

// The tests create native windows through the kwoOS calls and compare the results with what Xlib
// reports, often over a second connection, so that only state the server holds counts. They cover
// placement against the screen's edges, refused arguments, input and close requests, mapping,
// title encodings, and geometry and format queries, also on a window already destroyed.
// XErrorLog's count tells whether the calls provoked X errors. A second fixture repeats the format
// query on a 16-bit screen, and the last test gives colour layouts straight to
// SurfaceFormatOfLayout.
class WindowTest : public EmulatedPlatformTest<WindowTest> {
public:
    static emux::Config Platform() { return Screens({{1920, 1080, 24}}); }

protected:
    void TearDown() override {
        // The environment belongs to the whole process, so a value left by a test, even one
        // stopped by a failed ASSERT, would change the clamping in the next.
        unsetenv("DRI_IGNORE_DISPLAY_SIZE");
        EmulatedPlatformTest::TearDown();
    }
    // The window's geometry as a second client sees it.
    XWindowAttributes Seen(Window w) {
        // The server keeps no order between two connections, so what dpy has sent must be
        // processed before the other one asks.
        XSync(dpy, False);
        Display *other = XOpenDisplay(server->DisplayName().c_str());
        XWindowAttributes a{};
        EXPECT_TRUE(XGetWindowAttributes(other, w, &a));
        XCloseDisplay(other);
        return a;
    }
};

TEST_F(WindowTest, PlacesSizesAndClampsNewWindows) {
    // Centring halves what the screen leaves: (1920 - 640) / 2 = 640 and (1080 - 480) / 2 = 300.
    // Clamping then cuts the size to what lies between the origin and the edge: 1920 - 1800 = 120
    // columns, 1080 - 1000 = 80 rows. A width of 2000 centres at -40, moves to 0 and is cut to
    // 1920. The overlong number in the variable counts as set, just as "1" does.
    struct Case {
        kwtINT x, y, width, height;
        const char *ignore;  // DRI_IGNORE_DISPLAY_SIZE, null: unset
        int ex, ey, ew, eh;
    } cases[] = {
        {-1, -1, 640, 480, nullptr, 640, 300, 640, 480},     // centred
        {-1, -1, 0, 0, nullptr, 0, 0, 1920, 1080},           // the whole screen
        {1800, 0, 640, 100, nullptr, 1800, 0, 120, 100},     // clamped to the right edge
        {1800, 0, 640, 100, "1", 1800, 0, 640, 100},         // not clamped
        {1800, 0, 640, 100, "abc", 1800, 0, 120, 100},       // not a number: 0
        {1800, 0, 640, 100, "99999999999999999999", 1800, 0, 640, 100},
        {-5, 1000, 640, 480, nullptr, 0, 1000, 640, 80},     // negative x is 0, bottom clamped
        {-1, -1, 2000, 100, nullptr, 0, 490, 1920, 100},     // centred at -40, then 0
        {10, -7, 100, 100, nullptr, 10, 0, 100, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " " << c.width << "x" << c.height << " "
                                          << (c.ignore ? c.ignore : "-"));
        // Each row sets or clears the variable itself, so no row inherits the value of the one
        // before.
        if (c.ignore)
            setenv("DRI_IGNORE_DISPLAY_SIZE", c.ignore, 1);
        else
            unsetenv("DRI_IGNORE_DISPLAY_SIZE");
        HALNativeWindowType w = 0;
        ASSERT_EQ(kwoOS_CreateWindow(dpy, c.x, c.y, c.width, c.height, &w), kwvSTATUS_OK);
        XWindowAttributes a = Seen(Window(w));
        EXPECT_EQ(a.x, c.ex);
        EXPECT_EQ(a.y, c.ey);
        EXPECT_EQ(a.width, c.ew);
        EXPECT_EQ(a.height, c.eh);
        EXPECT_EQ(a.border_width, 0);
        EXPECT_EQ(kwoOS_DestroyWindow(dpy, w), kwvSTATUS_OK);
    }
    EXPECT_EQ(XErrorLog::count, 0);
}

TEST_F(WindowTest, RefusesWhatCannotBeCreated) {
    HALNativeWindowType w = 77;
    EXPECT_EQ(kwoOS_CreateWindow(nullptr, 0, 0, 10, 10, &w), kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kwoOS_CreateWindow(dpy, 1920, 0, 10, 10, &w), kwvSTATUS_INVALID_ARGUMENT);  // no width left
    EXPECT_EQ(kwoOS_CreateWindow(dpy, 0, 0, -3, 10, &w), kwvSTATUS_INVALID_ARGUMENT);
    // Extremes of every argument, centred (-1) or not: nothing may overflow.
    // Negative sizes are refused; the largest is cut to what the screen
    // leaves of it, nothing at the far right.
    for (kwtINT place : {INT_MIN, -1, INT_MAX}) {
        // INT_MIN has no positive counterpart, so negating it would overflow. INT_MIN + 1 has 1 in
        // its low 16 bits and would pass for a valid size if it were cut to the protocol's 16-bit
        // field before the sign was checked.
        for (kwtINT size : {INT_MIN, INT_MIN + 1, -65536}) {
            SCOPED_TRACE(::testing::Message() << "size " << size << ", place " << place);
            EXPECT_EQ(kwoOS_CreateWindow(dpy, place, place, size, size, &w), kwvSTATUS_INVALID_ARGUMENT);
            EXPECT_EQ(kwoOS_CreateWindow(dpy, place, place, 10, size, &w), kwvSTATUS_INVALID_ARGUMENT);
        }
        SCOPED_TRACE(::testing::Message() << "size INT_MAX, place " << place);
        HALNativeWindowType big = 0;
        // Places INT_MIN and -1 both end up at 0, the latter because centring so large a size
        // gives a negative origin, so both windows keep all 1920 columns.
        const kweSTATUS s = kwoOS_CreateWindow(dpy, place, place, INT_MAX, INT_MAX, &big);
        EXPECT_EQ(s, place == INT_MAX ? kwvSTATUS_INVALID_ARGUMENT : kwvSTATUS_OK);
        if (s == kwvSTATUS_OK) {
            XWindowAttributes a;
            ASSERT_TRUE(XGetWindowAttributes(dpy, big, &a));
            EXPECT_EQ(a.width, WidthOfScreen(DefaultScreenOfDisplay(dpy)));
            kwoOS_DestroyWindow(dpy, big);
        }
    }
    // The marker is set afresh to show that a refused call leaves the caller's handle alone.
    w = 77;
    // With clamping off the screen no longer limits the width, but X carries sizes in 16 bits:
    // 70000 would arrive as 4464, so it has to be refused.
    setenv("DRI_IGNORE_DISPLAY_SIZE", "1", 1);
    EXPECT_EQ(kwoOS_CreateWindow(dpy, 0, 0, 70000, 10, &w), kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_EQ(w, 77u);
    // X errors arrive asynchronously; the round trip brings in those still under way before the
    // count is read.
    XSync(dpy, False);
    EXPECT_EQ(XErrorLog::count, 0);
}

// It asks window managers for a close request (which kwoOS_GetEvent reports
// as HAL_CLOSE) instead of having them kill the client.
TEST_F(WindowTest, NewWindowListensForInputAndIsNotMapped) {
    HALNativeWindowType w = 0;
    ASSERT_EQ(kwoOS_CreateWindow(dpy, 10, 10, 100, 100, &w), kwvSTATUS_OK);
    XSync(dpy, False);
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(dpy, w, &a));
    // your_event_mask holds only what the asking client selected, so it has to be read over dpy,
    // which created the window, and not over a second connection.
    EXPECT_EQ(a.your_event_mask, 0x4F);
    EXPECT_EQ(a.map_state, IsUnmapped);
    EXPECT_EQ(a.depth, 24);
    Display *other = XOpenDisplay(server->DisplayName().c_str());
    ASSERT_TRUE(other);
    Atom *protocols = nullptr;
    int count = 0;
    ASSERT_TRUE(XGetWMProtocols(other, w, &protocols, &count));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(protocols[0], XInternAtom(other, "WM_DELETE_WINDOW", False));
    XFree(protocols);
    XCloseDisplay(other);
}

TEST_F(WindowTest, ShowHideTitleAndDestroyReachTheServer) {
    HALNativeWindowType w = 0;
    ASSERT_EQ(kwoOS_CreateWindow(dpy, 10, 10, 100, 100, &w), kwvSTATUS_OK);
    ASSERT_EQ(kwoOS_ShowWindow(dpy, w), kwvSTATUS_OK);
    EXPECT_EQ(Seen(w).map_state, IsViewable);
    ASSERT_EQ(kwoOS_SetWindowTitle(dpy, w, "frames"), kwvSTATUS_OK);
    XSync(dpy, False);
    Display *other = XOpenDisplay(server->DisplayName().c_str());
    char *name = nullptr;
    ASSERT_TRUE(XFetchName(other, w, &name));
    EXPECT_STREQ(name, "frames");
    XFree(name);
    char *icon = nullptr;
    ASSERT_TRUE(XGetIconName(other, w, &icon));
    EXPECT_STREQ(icon, "frames");
    XFree(icon);
    ASSERT_EQ(kwoOS_HideWindow(dpy, w), kwvSTATUS_OK);
    EXPECT_EQ(Seen(w).map_state, IsUnmapped);
    ASSERT_EQ(kwoOS_DestroyWindow(dpy, w), kwvSTATUS_OK);
    // The destroy request has to be processed before the other connection asks, or the window
    // could still be found.
    XSync(dpy, False);
    XWindowAttributes a;
    EXPECT_FALSE(XGetWindowAttributes(other, w, &a));
    XCloseDisplay(other);

    // The three functions share a signature, so one loop checks that each refuses a zero window
    // and a null display.
    for (auto op : {kwoOS_ShowWindow, kwoOS_HideWindow, kwoOS_DestroyWindow}) {
        EXPECT_EQ(op(dpy, 0), kwvSTATUS_INVALID_ARGUMENT);
        EXPECT_EQ(op(nullptr, w), kwvSTATUS_INVALID_ARGUMENT);
    }
    EXPECT_EQ(kwoOS_SetWindowTitle(dpy, 0, "x"), kwvSTATUS_INVALID_ARGUMENT);
    // Capturing the pointer reports not supported whatever it is given, even a null display, where
    // the calls above report an invalid argument.
    EXPECT_EQ(kwoOS_CapturePointer(dpy, w), kwvSTATUS_NOT_SUPPORTED);
    EXPECT_EQ(kwoOS_CapturePointer(nullptr, 0), kwvSTATUS_NOT_SUPPORTED);
}

// A property of the window as another client reads it: its type's name and
// its bytes.
std::pair<std::string, std::string> Property(Display *dpy, Window w, const char *name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *bytes = nullptr;
    std::pair<std::string, std::string> out;
    // The length is in 32-bit units, so at most 4096 bytes are read. A property that does not
    // exist still returns Success, with type None, and then both strings stay empty.
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &bytes) == Success &&
        type != None) {
        char *typeName = XGetAtomName(dpy, type);
        // count is in items, which equal bytes only for properties of format 8, such as the text
        // read here.
        out = {typeName, std::string(reinterpret_cast<char *>(bytes), count)};
        XFree(typeName);
    }
    if (bytes) XFree(bytes);
    return out;
}

// The title in UTF-8 for the window managers of today, and a WM_NAME those
// that read only it decode right: Latin-1 where it fits, else compound text.
TEST_F(WindowTest, TitlesReachEveryWindowManagerInTheirOwnEncoding) {
    // The literals break before the "e" because a hex escape swallows every hex digit after it.
    // U+00FC is c3 bc in UTF-8 and the single byte fc in Latin-1; the check mark has no Latin-1
    // form and forces compound text. Input that is not valid UTF-8 is read byte by byte as
    // Latin-1, so 80 becomes c2 80.
    struct Case {
        const char *name;
        const char *title;
        const char *utf8;      // _NET_WM_NAME
        const char *wmType;    // WM_NAME's type
        const char *latin1;    // WM_NAME's bytes when STRING
    } cases[] = {
        {"ASCII", "frames", "frames", "STRING", "frames"},
        {"Latin-1 characters", "Gr\xc3\xbc\xc3\x9f" "e", "Gr\xc3\xbc\xc3\x9f" "e", "STRING", "Gr\xfc\xdf" "e"},
        {"beyond Latin-1", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93",
         "COMPOUND_TEXT", nullptr},
        {"not UTF-8: taken as Latin-1", "Gr\xfc\xdf" "e", "Gr\xc3\xbc\xc3\x9f" "e", "STRING", "Gr\xfc\xdf" "e"},
        {"a stray continuation byte", "a\x80z", "a\xc2\x80z", "STRING", "a\x80z"},
        {"no title", nullptr, "", "STRING", ""},
    };
    HALNativeWindowType w = 0;
    ASSERT_EQ(kwoOS_CreateWindow(dpy, 10, 10, 100, 100, &w), kwvSTATUS_OK);
    Display *other = XOpenDisplay(server->DisplayName().c_str());
    ASSERT_TRUE(other);
    // All rows title the same window, so each must fully replace the last; a null title has to
    // empty the properties, not leave the old text.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(kwoOS_SetWindowTitle(dpy, w, c.title), kwvSTATUS_OK);
        XSync(dpy, False);
        for (const char *property : {"_NET_WM_NAME", "_NET_WM_ICON_NAME"})
            EXPECT_EQ(Property(other, w, property), (std::pair<std::string, std::string>{"UTF8_STRING", c.utf8}))
                << property;
        for (const char *property : {"WM_NAME", "WM_ICON_NAME"}) {
            const auto [type, bytes] = Property(other, w, property);
            EXPECT_EQ(type, c.wmType) << property;
            // Compound text has no expected bytes in the table; it is checked by decoding it
            // below.
            if (c.latin1) {
                EXPECT_EQ(bytes, c.latin1) << property;
            }
        }
        // What a window manager that reads WM_NAME through Xlib shows.
        XTextProperty text{};
        ASSERT_TRUE(XGetWMName(other, w, &text));
        // An empty title is judged by its item count alone, and its buffer is freed here because
        // continue skips the free at the end.
        if (!*c.utf8) {
            EXPECT_EQ(text.nitems, 0u);
            XFree(text.value);
            continue;
        }
        char **list = nullptr;
        int count = 0;
        // Xlib decodes by the property's type, so STRING and COMPOUND_TEXT must both come back as
        // the same UTF-8. A positive result would count characters that could not be converted, so
        // Success means none were lost.
        ASSERT_EQ(Xutf8TextPropertyToTextList(other, &text, &list, &count), Success);
        ASSERT_EQ(count, 1);
        EXPECT_STREQ(list[0], c.utf8);
        XFreeStringList(list);
        XFree(text.value);
    }
    XCloseDisplay(other);
    EXPECT_EQ(XErrorLog::count, 0);
}

TEST_F(WindowTest, WindowInfoAndFormat) {
    HALNativeWindowType w = 0;
    ASSERT_EQ(kwoOS_CreateWindow(dpy, 30, 40, 200, 100, &w), kwvSTATUS_OK);
    kwtINT x = 0, y = 0, width = 0, height = 0, bpp = 0;
    // Starting at 9 shows that the 0 expected below was really written.
    kwtUINT offset = 9;
    ASSERT_EQ(kwoOS_GetWindowInfo(dpy, w, &x, &y, &width, &height, &bpp, &offset), kwvSTATUS_OK);
    EXPECT_EQ(x, 30);
    EXPECT_EQ(y, 40);
    EXPECT_EQ(width, 200);
    EXPECT_EQ(height, 100);
    // This is the storage a pixel takes, not the screen's depth of 24.
    EXPECT_EQ(bpp, 32);
    EXPECT_EQ(offset, 0u);

    kweSURF_FORMAT format = kwvSURF_UNKNOWN;
    offset = 9;
    ASSERT_EQ(kwoOS_GetWindowInfoEx(dpy, w, nullptr, nullptr, nullptr, nullptr, nullptr, &offset, &format),
              kwvSTATUS_OK);
    EXPECT_EQ(format, kwvSURF_A8R8G8B8);
    EXPECT_EQ(offset, 9u) << "the extended form leaves the offset alone";
    // The null format is what gets refused: Window16Test passes a null offset along with a format
    // and succeeds.
    EXPECT_EQ(kwoOS_GetWindowInfoEx(dpy, w, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kwoOS_GetWindowInfo(dpy, 0, &x, nullptr, nullptr, nullptr, nullptr, nullptr),
              kwvSTATUS_INVALID_ARGUMENT);
}

TEST_F(WindowTest, WindowThatIsGoneReportsNothing) {
    HALNativeWindowType w = 0;
    ASSERT_EQ(kwoOS_CreateWindow(dpy, 30, 40, 200, 100, &w), kwvSTATUS_OK);
    // The window is destroyed behind the library's back. The queries use the same connection,
    // whose requests the server handles in order, so no XSync is needed first.
    XDestroyWindow(dpy, w);
    // These starting values differ from the window's real ones, so any output written by a failed
    // query would show.
    kwtINT x = -77, width = -77;
    kwtUINT offset = 9;
    kweSURF_FORMAT format = kwvSURF_R8G8B8;
    EXPECT_EQ(kwoOS_GetWindowInfo(dpy, w, &x, nullptr, &width, nullptr, nullptr, &offset), kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kwoOS_GetWindowInfoEx(dpy, w, &x, nullptr, nullptr, nullptr, nullptr, nullptr, &format),
              kwvSTATUS_INVALID_ARGUMENT);
    EXPECT_EQ(x, -77);
    EXPECT_EQ(width, -77);
    EXPECT_EQ(offset, 9u);
    EXPECT_EQ(format, kwvSURF_R8G8B8);
    // Each of the two queries causes exactly one error.
    EXPECT_EQ(XErrorLog::count, 2) << "the server's errors reach the application's handler";
    EXPECT_EQ(XErrorLog::lastCode, BadWindow);
}

// The screen comes from the fixture's static Platform(), so another depth needs a class of its
// own.
class Window16Test : public EmulatedPlatformTest<Window16Test> {
public:
    static emux::Config Platform() { return Screens({{320, 240, 16}}); }
};

TEST_F(Window16Test, FormatOfA565Screen) {
    HALNativeWindowType w = 0;
    ASSERT_EQ(kwoOS_CreateWindow(dpy, -1, -1, 100, 100, &w), kwvSTATUS_OK);
    kweSURF_FORMAT format = kwvSURF_UNKNOWN;
    kwtINT bpp = 0;
    ASSERT_EQ(kwoOS_GetWindowInfoEx(dpy, w, nullptr, nullptr, nullptr, nullptr, &bpp, nullptr, &format), kwvSTATUS_OK);
    EXPECT_EQ(format, kwvSURF_R5G6B5);
    EXPECT_EQ(bpp, 16);
}

}  // namespace

namespace {

TEST(SurfaceFormatOfLayout, ByGreenLengthBluePositionAndAlpha) {
    // Green's length picks the family, a blue offset of 0 gives the RGB order and another the BGR
    // order, and a nonzero alpha length turns X into A: 5, 10, 1 is A1B5G5R5. With 6 bits of green
    // the answer is R5G6B5 even for offset 11 and alpha 16. Lengths 7, 10 and 0 are refused.
    struct Case {
        unsigned green, blueOffset, alpha;
        kweSURF_FORMAT format;  // kwvSURF_UNKNOWN: refused
    } cases[] = {
        {4, 0, 0, kwvSURF_X4R4G4B4},  {4, 0, 4, kwvSURF_A4R4G4B4},  {4, 8, 0, kwvSURF_X4B4G4R4},
        {4, 8, 4, kwvSURF_A4B4G4R4},  {5, 0, 0, kwvSURF_X1R5G5B5},  {5, 0, 1, kwvSURF_A1R5G5B5},
        {5, 10, 0, kwvSURF_X1B5G5R5}, {5, 10, 1, kwvSURF_A1B5G5R5}, {6, 0, 0, kwvSURF_R5G6B5},
        {6, 11, 16, kwvSURF_R5G6B5},  {8, 0, 0, kwvSURF_X8R8G8B8},  {8, 0, 8, kwvSURF_A8R8G8B8},
        {8, 16, 0, kwvSURF_X8B8G8R8}, {8, 16, 8, kwvSURF_A8B8G8R8}, {7, 0, 0, kwvSURF_UNKNOWN},
        {10, 0, 2, kwvSURF_UNKNOWN},  {0, 0, 0, kwvSURF_UNKNOWN},
    };
    for (const auto &c : cases) {
        halDISPLAY_INFO layout{};
        layout.greenLength = c.green;
        layout.blueOffset = c.blueOffset;
        layout.alphaLength = c.alpha;
        // No row expects R8G8B8, so finding it afterwards proves that a refused layout left the
        // output untouched.
        kweSURF_FORMAT format = kwvSURF_R8G8B8;
        kwtBOOL known = SurfaceFormatOfLayout(&layout, &format);
        EXPECT_EQ(known, c.format != kwvSURF_UNKNOWN) << c.green << "/" << c.blueOffset << "/" << c.alpha;
        EXPECT_EQ(format, known ? c.format : kwvSURF_R8G8B8);
    }
}

}  // namespace
