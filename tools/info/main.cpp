// orb-egl-info: says in one run whether the X11 backend of the EGL stack
// works on a display and, if not, which step fails, what that means and
// what usually causes it.  It loads libORB_egl.so as the EGL library does
// and uses only its exported functions, Xlib and the HAL's public
// interface, so the same program runs on a board.  The steps of the DRI
// connection are the library's own, read back from its log.
#include <X11/Xlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connection.h"
#include "library.h"
#include "library_log.h"
#include "manual.h"
#include "present.h"
#include "report.h"

namespace {

using namespace orbinfo;

// present.frames decides whether the window test runs at all: Run calls Present for more than 0
// frames.
struct Options {
    std::string display, library;
    PresentOptions present;
    bool verbose = false, help = false;
};

// Accepts a whole decimal number in low..high and leaves *value alone otherwise: "12x" fails on
// the x, "" on the lack of digits, and a number too big for long on errno, which strtol sets but
// does not clear.
bool Number(const char *text, int low, int high, int *value) {
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    if (errno || end == text || *end || n < low || n > high) return false;
    *value = int(n);
    return true;
}

// The options, or an explanation of what is wrong with them.
bool Parse(int argc, char **argv, Options *o, std::string *error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Null on the last argument, so an option that needs a value can tell that it is missing.
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Returns false so that a branch can report the problem and leave Parse in one statement.
        auto needs = [&](const char *what) {
            *error = a + " needs " + what;
            return false;
        };
        if (a == "--help" || a == "-h") {
            o->help = true;
        } else if (a == "--verbose" || a == "-v") {
            o->verbose = true;
        } else if (a == "--fullscreen") {
            o->present.fullScreen = true;
        } else if (a == "--display" || a == "--library") {
            if (!value || !*value) return needs(a == "--display" ? "a display name" : "a path");
            (a == "--display" ? o->display : o->library) = value;
            // Steps over the value, which would otherwise be read as an option.
            ++i;
        } else if (a == "--present") {
            if (!value || !Number(value, 1, 100000, &o->present.frames))
                return needs("a number of frames, 1 to 100000");
            ++i;
        } else if (a == "--size") {
            int w = 0, h = 0;
            char x = 0, rest = 0;
            // The fourth conversion catches trailing text: "256x192" gives exactly 3 conversions,
            // "256x192z" gives 4 and "256" gives 1. The sizes are checked before they reach the
            // options.
            if (!value || std::sscanf(value, "%d%c%d%c", &w, &x, &h, &rest) != 3 || x != 'x' || w < 1 || h < 1 ||
                w > 16384 || h > 16384)
                return needs("WxH, from 1x1 to 16384x16384");
            o->present.width = w, o->present.height = h;
            ++i;
        } else {
            *error = "unknown option " + a;
            return false;
        }
    }
    return true;
}

// The screens, and the display information the EGL library gets.
void ReportScreens(const Backend &b, Display *dpy) {
    for (int i = 0; i < ScreenCount(dpy); ++i) {
        Screen *s = ScreenOfDisplay(dpy, i);
        const Visual *v = DefaultVisualOfScreen(s);
        const std::string label = "screen " + std::to_string(i) + (i == DefaultScreen(dpy) ? " (default)" : "");
        Line(label.c_str(), "%dx%d, depth %d, visual 0x%lx: red 0x%lx green 0x%lx blue 0x%lx", WidthOfScreen(s),
             HeightOfScreen(s), DefaultDepthOfScreen(s), XVisualIDFromVisual(const_cast<Visual *>(v)), v->red_mask,
             v->green_mask, v->blue_mask);
    }
    kwtINT width = 0, height = 0, bpp = 0, visual = 0;
    b.kwoOS_GetDisplayInfo(dpy, &width, &height, nullptr, nullptr, &bpp);
    Line("display info", "kwoOS_GetDisplayInfo: %dx%d, %d bits per pixel", width, height, bpp);
    halDISPLAY_INFO info{};
    // An error here is printed but does not fail the run, which goes on to the window test.
    if (kwmIS_ERROR(b.kwoOS_GetDisplayInfoEx(dpy, 0, sizeof info, &info))) {
        Line("", "kwoOS_GetDisplayInfoEx: no answer");
    } else {
        // Each colour is printed as length@offset: "red 8@16" means eight bits starting at bit 16.
        Line("", "kwoOS_GetDisplayInfoEx: %dx%d, %d bits per pixel, red %u@%u green %u@%u blue %u@%u alpha %u@%u",
             info.width, info.height, info.bitsPerPixel, info.redLength, info.redOffset, info.greenLength,
             info.greenOffset, info.blueLength, info.blueOffset, info.alphaLength, info.alphaOffset);
    }
    if (!kwmIS_ERROR(b.kwoOS_GetNativeVisualId(dpy, &visual))) Line("", "kwoOS_GetNativeVisualId: 0x%x", visual);
}

// Everything after the display opened.
int Run(const Backend &b, LibraryLog &log, Display *dpy, const Options &o) {
    int opcode = 0, event = 0, error = 0;
    // Both extensions are asked for before the library connects, so that a missing one is reported
    // as its own step rather than as a failed connection.
    if (!XQueryExtension(dpy, "XFree86-DRI", &opcode, &event, &error))
        return Failed(Step::DriExtension, std::string("XQueryExtension found no XFree86-DRI on ") + DisplayString(dpy));
    Line("XFree86-DRI", "present: major opcode %d", opcode);
    if (!XQueryExtension(dpy, "zelext", &opcode, &event, &error))
        return Failed(Step::Zelext, std::string("XQueryExtension found no zelext on ") + DisplayString(dpy));
    Line("zelext", "present: major opcode %d", opcode);

    kwtPOINTER local = nullptr;
    const kweSTATUS status = b.kwoOS_InitLocalDisplayInfo(dpy, &local);
    if (kwmIS_ERROR(status))
        return Failed(Step::Tool, "kwoOS_InitLocalDisplayInfo answered " + std::to_string(status));
    // The log now holds what the library wrote from opening the display up to here.
    // ReportConnection gets these lines alone, and its result decides whether the later steps run.
    int result = ReportConnection(log.Take());
    if (result == 0) ReportScreens(b, dpy);
    if (result == 0 && o.present.frames > 0) result = Present(b, log, dpy, local, o.present);
    // Present has destroyed its context and drawable by now; they were made with `local`, so it
    // must outlive them.
    b.kwoOS_DeinitLocalDisplayInfo(dpy, &local);
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    std::string problem;
    if (!Parse(argc, argv, &o, &problem)) {
        std::fprintf(stderr, "orb-egl-info: %s\n(orb-egl-info --help lists the options)\n", problem.c_str());
        return int(Step::Usage);
    }
    if (o.help) {
        PrintHelp(stdout);
        return 0;
    }

    // The library reads its log's settings once, as it loads.
    LibraryLog log;
    // Set before the first Take, so that --verbose also shows the lines of the loading.
    log.echo = o.verbose;
    if (!log.Open())
        return Failed(Step::Tool, std::string("no memory file for the library's log: ") + std::strerror(errno));
    // kwoOS_GetDisplay is given no name, so --display reaches it through the environment; this has
    // to come before that call.
    if (!o.display.empty()) setenv("DISPLAY", o.display.c_str(), 1);

    Backend b;
    if (!LoadBackend(o.library, &b, &problem)) return Failed(Step::Library, problem);
    Line("library", "%s", b.path.c_str());
    Line("version marker", "%s", b.version.empty() ? "none found in the file" : b.version.c_str());
    Line("HAL", "%s", b.hal.c_str());
    // Drops the lines of the loading, so that the ones Run reads begin with the display.
    log.Take();

    // Xlib's default handler ends the process on an X error; from here on errors are counted and
    // the steps can still report.
    CountXErrors();
    HALNativeDisplayType dpy = nullptr;
    const kweSTATUS opened = b.kwoOS_GetDisplay(&dpy, nullptr);
    const char *name = std::getenv("DISPLAY");
    // Success without a display counts as a failure too, since everything below uses dpy.
    if (kwmIS_ERROR(opened) || !dpy)
        return Failed(Step::Display, "kwoOS_GetDisplay answered " + std::to_string(opened) + " for DISPLAY=" +
                                         (name ? name : "(unset)"));
    Line("display", "%s: %s, release %d, %d screen%s", DisplayString(dpy), ServerVendor(dpy), VendorRelease(dpy),
         ScreenCount(dpy), ScreenCount(dpy) == 1 ? "" : "s");
    // A failure's result becomes the exit status; the display is closed whether Run failed or not.
    const int result = Run(b, log, dpy, o);
    b.kwoOS_DestroyDisplay(dpy);
    if (result == 0) std::printf("orb-egl-info: everything worked\n");
    return result;
}
