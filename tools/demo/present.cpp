/*
 * Runs one presentation path at a time and judges it by the pixels on screen, by what the X server
 * saw of the route and by the X errors. RunPath calls Present, which sets up a Session, reads the
 * counters, presents the frames in a timed loop and reads the counters again; only then does it
 * capture, save and compare the screen, so that this work stays out of the figures. Failures
 * inside the loop leave as exceptions, and RunPath turns them into a line of output and a result.
 */
#include "present.h"
#include "stop.h"

#include <unistd.h>

#include <X11/extensions/Xfixes.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "counters.h"
#include "kw_hal.h"
#include "managed_windows.h"
#include "neighbours.h"
#include "orb_emu.h"
#include "pattern.h"
#include "screenshot.h"
#include "session.h"

namespace demo {
namespace {

using Clock = std::chrono::steady_clock;

// Pixels of the screen where the window is visible that differ from the
// last frame.
struct Comparison {
    std::uint64_t compared = 0, wrong = 0;
    int x = 0, y = 0;  // the first wrong pixel, on the screen
    std::uint32_t got = 0, want = 0;
};

Comparison CompareScreen(const Screenshot &shot, const Session &s, unsigned frame) {
    Comparison c;
    for (const Rect &r : s.Visible())
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x) {
                std::uint32_t got = shot.At(x, y);
                // The pattern is laid out from the window's corner: with the window at 240,180 the
                // screen pixel 250,190 is checked against pattern pixel 10,10.
                std::uint32_t want = PatternColour(frame, unsigned(x - s.geometry.x), unsigned(y - s.geometry.y),
                                                   unsigned(s.geometry.width), unsigned(s.geometry.height));
                ++c.compared;
                if (got != want && c.wrong++ == 0) c.x = x, c.y = y, c.got = got, c.want = want;
            }
    return c;
}

// Whether the window's own video memory holds the last frame where the
// window is visible.  The node is a buffer of the screen's size with the
// window at its place on the screen.
bool NodeHoldsFrame(const emux::XServer &server, const Session &s, unsigned frame) {
    auto zel = server.Zel(std::uint32_t(s.window));
    if (!zel || !zel->nodeName || !zel->stride) return false;
    auto bytes = orbemu::VideoMemoryBytes(zel->nodeName);
    for (const Rect &r : s.Visible())
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x) {
                const unsigned wx = unsigned(x - s.geometry.x), wy = unsigned(y - s.geometry.y);
                // Rows are stride bytes apart and a pixel takes 4 bytes: with a stride of 3200,
                // pixel 250,190 starts at 190 * 3200 + 1000 = 609000.
                const std::size_t at = std::size_t(y) * zel->stride + std::size_t(x) * 4;
                if (at + 4 > bytes.size()) return false;
                std::uint32_t got = orbemu::DecodePixel(kwvSURF_A8R8G8B8, &bytes[at]) & 0xffffff;
                if (got != PatternColour(frame, wx, wy, unsigned(s.geometry.width), unsigned(s.geometry.height)))
                    return false;
            }
    return true;
}

// Whether the frames took the path's route, from what the X server saw:
// a node or none, and a zelext flush on every frame from the direct resolve
// and on none from the other routes.
std::string CheckRoute(const PathInfo &path, const std::optional<emux::ZelDrawable> &zel, std::uint64_t flushes,
                       unsigned frames, bool &ok) {
    const bool node = zel && zel->nodeName;
    // With 120 frames the direct path has to show 120 flushes and the other paths 0, so one frame
    // more or less is enough to fail.
    const std::uint64_t wantFlushes = path.path == Path::Direct ? frames : 0;
    ok = node == path.composited && flushes == wantFlushes;
    // Names the route the path is meant to take; the additions below say where the server's view
    // differs from it.
    std::string route = path.path == Path::Direct     ? "resolved into the window's node and flushed"
                        : path.path == Path::Fallback ? "copied into the window's node"
                        : path.generic                ? "pixmaps copied by the X server"
                        : path.fullScreen             ? "resolved onto the screen"
                                                      : "copied into the framebuffer";
    if (node != path.composited) route += node ? " (but the window has a node)" : " (but the window has no node)";
    if (flushes != wantFlushes) {
        route += " (but " + std::to_string(flushes) + " of " + std::to_string(frames) + " frames were flushed";
        route += path.path == Path::Direct     ? ": the direct resolve did not run)"
                 : path.path == Path::Fallback ? ": the direct resolve ran, as for an uncovered window)"
                                               : ")";
    }
    return route;
}

std::string PerFrame(std::uint64_t count, unsigned frames) {
    // frames is at least 1, as Count refuses 0; 361 requests over 120 frames give 3.01.
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", double(count) / frames);
    return text;
}

void Progress(const PathInfo &path, unsigned done, unsigned frames) {
    std::printf("\r  %-10s frame %u/%u", path.name, done, frames);
    // The line has no newline yet, so a line-buffered stdout would hold it back without the flush.
    std::fflush(stdout);
}

// The resolve the generic swap is handed, as the EGL library supplies it:
// the copy is submitted to the GPU before the swap asks the X server to
// copy the pixmap into the window.
kweSTATUS ResolveAndSubmit(kwoSURF source, kwoSURF target, const kwsPOINT *from, const kwsPOINT *to,
                           const kwsPOINT *size) {
    kweSTATUS status = kwoSURF_ResolveRect(source, target, from, to, size);
    // Submitted whatever the resolve returned; the status handed to the swap is the resolve's.
    kwoHAL_Commit(nullptr, kwvFALSE);
    return status;
}

// The screen once it shows what it will: at once, or once a compositing
// manager has painted the last frame (it does so in its own time).
Screenshot SettledScreen(const Session &s, unsigned frame, bool composited) {
    Screenshot shot = CaptureScreen(s.dpy);
    if (!composited) return shot;
    // Each try compares the capture at hand before taking a new one. A screen that never matches
    // is still returned, so that Present saves it and reports the difference.
    emux::Eventually([&] {
        if (CompareScreen(shot, s, frame).wrong == 0) return true;
        shot = CaptureScreen(s.dpy);
        return false;
    }, std::chrono::seconds(5));
    return shot;
}

bool Present(emux::XServer &server, const PathInfo &path, const Options &o) {
    // Under a window manager, and on a composited path a compositing
    // manager too, for this path only.
    std::optional<emux::ReapedProgram> compositor;
    const bool composited = o.neighbours && path.composited;
    if (composited) compositor.emplace(emux::StartNeighbour(emux::Neighbour::CompositingManager, server.DisplayName()));
    // Made after the compositor, so it is destroyed first and the compositing manager outlives the
    // session.
    Session s(server, path, o.width, o.height, o.neighbours);
    const unsigned fw = unsigned(s.geometry.width), fh = unsigned(s.geometry.height);
    const bool terminal = isatty(STDOUT_FILENO);

    // Lets the server finish the requests of the setup, which would otherwise be counted with the
    // frames.
    XSync(s.dpy, False);
    const auto flushesBefore = server.Zel(std::uint32_t(s.window)).value_or(emux::ZelDrawable{}).flushes;
    const Counters before = ReadCounters(server);
    const auto start = Clock::now();
    auto shown = start;
    for (unsigned frame = 0; frame < o.frames; ++frame) {
        if (!RenderPattern(s.renderTarget, frame)) throw std::runtime_error("cannot render into the render target");
        // The swaps get these by address; the test after the swap expects them to come back as the
        // window's size.
        kwtUINT width = fw, height = fh;
        if (path.generic) {
            kweSTATUS status = kwoOS_SwapBuffersGeneric_Async(s.local, s.window, s.renderTarget, s.resolveTarget,
                                                              s.resolveBits, &width, &height, ResolveAndSubmit);
            if (status != kwvSTATUS_OK)
                throw std::runtime_error("frame " + std::to_string(frame) +
                                         ": kwoOS_SwapBuffersGeneric_Async returned " + std::to_string(status));
            kweSTATUS drawn = kwoOS_DrawSurface(s.local, s.window);
            if (drawn != kwvSTATUS_OK)
                throw std::runtime_error("frame " + std::to_string(frame) + ": kwoOS_DrawSurface returned " +
                                         std::to_string(drawn));
        } else {
            kweSTATUS status = kwoOS_SwapBuffers(s.local, s.window, s.renderTarget, s.resolveTarget, s.resolveBits,
                                                 &width, &height);
            // Here only a status that kwmIS_ERROR accepts ends the path, while the generic calls
            // above have to return exactly kwvSTATUS_OK.
            if (kwmIS_ERROR(status))
                throw std::runtime_error("frame " + std::to_string(frame) + ": kwoOS_SwapBuffers returned " +
                                         std::to_string(status));
        }
        if (width != fw || height != fh)
            throw std::runtime_error("frame " + std::to_string(frame) + ": the swap reports a window of " +
                                     std::to_string(width) + "x" + std::to_string(height));
        CheckForStop(s.dpy, s.window);
        // At most about one update in 50 ms, which limits the printing inside the timed loop, and
        // a last one for the final count.
        if (terminal && (Clock::now() - shown > std::chrono::milliseconds(50) || frame + 1 == o.frames)) {
            Progress(path, frame + 1, o.frames);
            shown = Clock::now();
        }
    }
    // Waits until the server has handled the frames' requests, so that the time and the counters
    // cover them.
    XSync(s.dpy, False);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Counters after = ReadCounters(server);
    // Less the closing XSync: one request and its reply.
    after.requests -= 1;
    after.replies -= 1;
    // Wipes the progress line, which is shorter than 40 columns: 34 with a ten-letter name and two
    // seven-digit numbers.
    if (terminal) std::printf("\r%*s\r", 40, "");

    const auto zel = server.Zel(std::uint32_t(s.window));
    // The count may not start at 0 with the first frame, so the one taken before the loop is
    // subtracted.
    const std::uint64_t flushes = (zel ? zel->flushes : 0) - flushesBefore;
    bool routeOk = false;
    const std::string route = CheckRoute(path, zel, flushes, o.frames, routeOk);

    // The server counts every client's traffic: among neighbours the
    // managers' requests and round trips are in the figures too.
    std::printf("%-10s %5u frames %8.1f fps | per frame: %s X requests, %s round trips%s, %s lock calls, %s GPU "
                "resolves\n",
                path.name, o.frames, o.frames / seconds, PerFrame(after.requests - before.requests, o.frames).c_str(),
                PerFrame(after.replies - before.replies, o.frames).c_str(),
                o.neighbours ? " (the whole X server's, the managers' included)" : "",
                PerFrame(after.lockCalls - before.lockCalls, o.frames).c_str(),
                PerFrame(after.resolves - before.resolves, o.frames).c_str());

    // Frames are numbered from 0: after 120 frames the screen should show frame 119.
    const unsigned last = o.frames - 1;
    const Screenshot shot = SettledScreen(s, last, composited);
    const std::string file = (std::filesystem::path(o.out) / (std::string(path.name) + ".png")).string();
    // Saved before the comparison, so a path with wrong pixels leaves its picture too.
    WritePng(shot, file);

    const Comparison c = CompareScreen(shot, s, last);
    // Right pixels are not enough: a path that took another route, or whose window is nowhere
    // visible and so has nothing to compare, is printed as FAILED below.
    bool ok = routeOk && c.compared > 0 && c.wrong == 0;
    if (c.wrong == 0) {
        std::printf("           %s: %llu visible pixels of the window show frame %u; %s -> %s\n",
                    ok ? "passed" : "FAILED", static_cast<unsigned long long>(c.compared), last, route.c_str(),
                    file.c_str());
    } else {
        std::printf("           FAILED: %llu of %llu visible pixels differ from frame %u (first at %d,%d: %06x, "
                    "expected %06x); %s -> %s\n",
                    static_cast<unsigned long long>(c.wrong), static_cast<unsigned long long>(c.compared), last, c.x,
                    c.y, c.got, c.want, route.c_str(), file.c_str());
        // The node tells a frame that never arrived there from one the X server did not bring to
        // the screen.
        if (path.composited)
            std::printf(NodeHoldsFrame(server, s, last)
                            ? "           the frame is in the window's node, but the X server has not put it on screen\n"
                            : "           the window's node does not hold the frame either\n");
    }
    // Closed here explicitly, so that failures of the teardown are printed and fail the path.
    for (const auto &failure : s.Close()) {
        std::printf("           FAILED: %s\n", failure.c_str());
        ok = false;
    }
    return ok;
}

}  // namespace

// Keeps its own connection open for the object's life, because the server shows the cursor again
// once the client that hid it disconnects. Without a connection the cursor is left as it is.
HiddenCursor::HiddenCursor(const emux::XServer &server) : dpy_(XOpenDisplay(server.DisplayName().c_str())) {
    if (!dpy_) return;
    XFixesHideCursor(dpy_, DefaultRootWindow(dpy_));
    XSync(dpy_, False);
}

HiddenCursor::~HiddenCursor() {
    if (dpy_) XCloseDisplay(dpy_);
}

bool RunPath(emux::XServer &server, const PathInfo &path, const Options &options) {
    bool ok = false;
    try {
        ok = Present(server, path, options);
    } catch (const Stopped &stop) {
        if (isatty(STDOUT_FILENO)) std::printf("\r%*s\r", 40, "");
        std::printf("%-10s %s\n", path.name, stop.what());
        // A stopped path counts as passed, without a screenshot or a comparison, unless there are
        // X errors.
        ok = true;
    } catch (const std::exception &e) {
        if (isatty(STDOUT_FILENO)) std::printf("\r%*s\r", 40, "");
        std::printf("%-10s FAILED: %s\n", path.name, e.what());
    }
    // Read after a stopped or failed run as well; a single error fails the path.
    std::vector<std::string> errors = TakeXErrors();
    // Five errors print three lines and then the total of 5.
    for (std::size_t i = 0; i < errors.size() && i < 3; ++i) std::printf("           X error: %s\n", errors[i].c_str());
    if (errors.size() > 3) std::printf("           ... %zu X errors in all\n", errors.size());
    return ok && errors.empty();
}

}  // namespace demo
