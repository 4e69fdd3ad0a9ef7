/*
 * Counts instructions with two processes. The parent, in MeasureInstructions, starts the program
 * again under callgrind; the child, in PresentForInstructions, warms up, presents the counted
 * frames and, for the paths with a CPU copy, repeats that copy with memcpy. ParseCallgrind turns
 * the profile into sums by object and by function, from which the parent takes out the reference
 * copy before dividing by the frames.
 */
#include "instructions.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "child_process.h"
#include "frames.h"
#include "kw_hal.h"
#include "pattern.h"
#include "session.h"

namespace bench {
namespace {

// Used both to switch collection on and to find the reference in the profile, so it must match the
// start of the function's demangled name, namespace and opening parenthesis included.
constexpr const char *kCopyReference = "bench::CopyRowsWithMemcpy(";

std::string Basename(const std::string &path) { return std::filesystem::path(path).filename().string(); }

// The search is by substring, to catch the C library's variants of the name, and case matters:
// bench::CopyRowsWithMemcpy must not pass for a memcpy, or the calls it makes would be left out of
// the reference.
bool IsMemoryCopy(const std::string &function) {
    return function.find("memcpy") != std::string::npos || function.find("memmove") != std::string::npos;
}

// The rows the path's CPU copy writes: the window's visible rectangles,
// from the resolve target into the framebuffer (legacy) or the window's
// node (fallback), both of the screen's width with the window at its place.
RowCopy RowsOf(const demo::Session &s, const demo::PathInfo &path, const emux::XServer &server) {
    RowCopy copy;
    copy.window = s.geometry;
    for (demo::Rect r : s.Visible()) {
        // With the window at x 100, a rectangle at 130 becomes 30; CopyRowsWithMemcpy adds the
        // window's place back on the destination side.
        r.x -= s.geometry.x, r.y -= s.geometry.y;
        copy.rects.push_back(r);
    }
    kwtUINT alignedWidth = 0, alignedHeight = 0;
    kwoSURF_GetAlignedSize(s.resolveTarget, &alignedWidth, &alignedHeight, nullptr);
    copy.source = static_cast<const std::uint8_t *>(s.resolveBits);
    copy.sourceStride = std::size_t(alignedWidth) * copy.bytesPerPixel;
    if (path.composited) {
        auto zel = server.Zel(std::uint32_t(s.window));
        // A stride of 0 stands for no node, which PresentForInstructions turns into a failed run.
        copy.destStride = zel ? zel->stride : 0;
    } else {
        copy.destStride = server.Screen(0).framebufferStride;
    }
    return copy;
}

}  // namespace

bool HaveValgrind() { return FindOnPath("valgrind").has_value(); }

int PresentForInstructions(const demo::PathInfo &path, int width, int height, unsigned frames) {
    emux::Config config;
    config.screens = {emux::ScreenConfig{800, 600, 24}};
    emux::XServer server(config);
    setenv("DISPLAY", server.DisplayName().c_str(), 1);
    demo::Session s(server, path, unsigned(width), unsigned(height));
    if (!demo::RenderPattern(s.renderTarget, 0) || !WarmUp(s, path.generic, 3)) return 1;
    // Waits until the server has handled the warm-up's requests, so that none are pending when
    // counting starts.
    XSync(s.dpy, False);
    if (!PresentFrames(s, path.generic, frames)) return 1;
    XSync(s.dpy, False);
    if (path.path == demo::Path::Legacy || path.path == demo::Path::Fallback) {
        const RowCopy copy = RowsOf(s, path, server);
        if (copy.destStride == 0) return 1;
        std::vector<std::uint8_t> dest(RowCopyBytes(copy));
        CopyRowsWithMemcpy(copy, dest.data(), frames);
    }
    return s.Close().empty() ? 0 : 1;
}

CallgrindCosts ParseCallgrind(const std::string &text) {
    CallgrindCosts costs;
    // Names are compressed: "(N) name" the first time, "(N)" after.
    std::map<std::string, std::string> objects, functions;
    auto name = [](std::map<std::string, std::string> &names, const std::string &entry) {
        if (entry.empty() || entry[0] != '(') return entry;
        const std::size_t close = entry.find(')');
        const std::string id = entry.substr(0, close + 1);
        // For "(3) foo" the bracket is at 2, and 4 is within the 7 characters, so foo is stored;
        // "(3)" is too short for that and is looked up.
        if (close + 2 <= entry.size()) names[id] = entry.substr(close + 2);
        return names[id];
    };
    std::string object, function, callee;
    bool callCost = false;  // the next cost line is a call's
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (line.rfind("ob=", 0) == 0) {
            object = Basename(name(objects, line.substr(3)));
        } else if (line.rfind("fn=", 0) == 0) {
            function = name(functions, line.substr(3));
        } else if (line.rfind("cob=", 0) == 0) {
            // The result is dropped, but the call must stay: a name may be spelled out here first
            // and appear later by its number alone.
            name(objects, line.substr(4));
        } else if (line.rfind("cfn=", 0) == 0) {
            callee = name(functions, line.substr(4));
        } else if (line.rfind("calls=", 0) == 0) {
            callCost = true;
        } else if (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '+' || line[0] == '-' ||
                   line[0] == '*') {
            std::istringstream fields(line);
            std::string position;
            std::uint64_t ir = 0;
            fields >> position >> ir;
            if (callCost) {
                // A call's cost includes what the callee runs, so it stays out of the self sums,
                // which get those instructions under the callee's own fn line. A memory copy
                // calling another is skipped, or the inner one would be counted twice.
                if (IsMemoryCopy(callee) && !IsMemoryCopy(function)) {
                    costs.memoryCopyByObject[object] += ir;
                    costs.memoryCopyByFunction[function] += ir;
                }
                callCost = false;
            } else {
                costs.selfByObject[object] += ir;
                costs.selfByFunction[function] += ir;
            }
        }
    }
    return costs;
}

void MeasureInstructions(Figures &f, const std::string &self, const demo::PathInfo &path, int width, int height,
                         unsigned frames) {
    const auto valgrind = FindOnPath("valgrind");
    if (!valgrind) return;
    // The output goes to an anonymous file that the child inherits, so
    // that nothing is left behind however the run ends.
    const int out = memfd_create("orb-bench-callgrind", 0);
    if (out < 0) {
        f.failure += "memfd_create failed; ";
        return;
    }
    ChildProcess::Options o;
    o.argv = {*valgrind, "--tool=callgrind", "-q", "--collect-atstart=no",
              "--toggle-collect=bench::PresentFrames(*", std::string("--toggle-collect=") + kCopyReference + "*",
              "--callgrind-out-file=/proc/self/fd/" + std::to_string(out), self, "--instructions", path.name,
              "--size", std::to_string(width) + "x" + std::to_string(height), "--frames", std::to_string(frames)};
    o.quiet = true;
    // The output path names this descriptor by number, so the child must have it open under the
    // same number.
    o.inherit = {out};
    const int status = ChildProcess(o).Wait();
    const std::string text = ReadWhole(out);
    close(out);
    if (status != 0 || text.empty()) {
        f.failure += "callgrind run failed (status " + std::to_string(status) + "); ";
        return;
    }
    const CallgrindCosts c = ParseCallgrind(text);
    std::uint64_t referenceSelf = 0, referenceCopy = 0;
    for (const auto &[function, ir] : c.selfByFunction)
        if (function.rfind(kCopyReference, 0) == 0) referenceSelf += ir;
    for (const auto &[function, ir] : c.memoryCopyByFunction)
        if (function.rfind(kCopyReference, 0) == 0) referenceCopy += ir;

    const std::string program = Basename(self);
    std::uint64_t backend = 0, platform = 0, libraries = 0;
    for (const auto &[object, ir] : c.selfByObject) {
        if (object.rfind("libORB_egl.so", 0) == 0)
            backend += ir;
        else if (object == program || object.rfind("libORB.so", 0) == 0 || object.rfind("libORBemu", 0) == 0)
            platform += ir;
        else
            libraries += ir;
    }
    // The reference was collected in the same run: its loop is part of the program and its memcpy
    // was booked to the libraries. The min keeps the unsigned difference from wrapping.
    platform -= std::min(platform, referenceSelf);
    libraries -= std::min(libraries, referenceCopy);
    f.backendInstructions = double(backend) / frames;
    f.platformInstructions = double(platform) / frames;
    f.libraryInstructions = double(libraries) / frames;
    if (referenceSelf + referenceCopy > 0) {
        std::uint64_t backendCopy = 0;
        for (const auto &[object, ir] : c.memoryCopyByObject)
            if (object.rfind("libORB_egl.so", 0) == 0) backendCopy += ir;
        // Both sides cover the same number of frames, so totals will do. With 1200 backend
        // instructions, 800 in its memcpy calls and a reference of 100 plus 900, the ratio is 2.
        f.copyRatio = double(backend + backendCopy) / double(referenceSelf + referenceCopy);
    }
}

}  // namespace bench
