#include "measure.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "child_process.h"
#include "frames.h"
#include "pattern.h"
#include "session.h"
#include "syscall_marker.h"
#include "syscalls.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Per frame, from two readings around `frames` frames and the XSync that
// closes them (one request of 4 bytes, one reply), which is left out.
void TrafficPerFrame(Figures &f, const emux::XServer::Traffic &before, const emux::XServer::Traffic &after,
                     unsigned frames) {
    f.requests = double(after.requests - before.requests - 1) / frames;
    f.roundTrips = double(after.replies - before.replies - 1) / frames;
    f.bytes = double(after.requestBytes - before.requestBytes - 4) / frames;
}

// The system calls thread `tid` makes while `frames()` presents `count`
// frames between the two markers.  Without strace the figure stays n/a; a
// trace that cannot be made is noted, and the other figures are kept.
template <class Frames>
void CountSyscalls(Figures &f, pid_t tid, Frames frames, unsigned count) {
    if (!HaveStrace()) return;
    std::optional<SyscallTrace> trace;
    try {
        trace.emplace(tid);
    } catch (const std::runtime_error &e) {
        f.failure += std::string("system calls: ") + e.what() + "; ";
        return;
    }
    frames();
    const std::optional<SyscallCount> calls = trace->Finish();
    if (!calls) {
        f.failure += "system calls: the trace lacks the markers; ";
        return;
    }
    f.syscalls = double(calls->calls) / count;
    for (const auto &[name, n] : calls->byName) f.syscallsByName[name] = double(n) / count;
}

void Present(demo::Session &s, const demo::PathInfo &path, unsigned frames) {
    if (!PresentFrames(s, path.generic, frames)) throw std::runtime_error("a swap failed");
}

}  // namespace

Figures MeasurePath(emux::XServer &server, const demo::PathInfo &path, int width, int height,
                    const RunLengths &lengths) {
    Figures f;
    f.name = path.name;
    f.width = width, f.height = height;
    try {
        demo::Session s(server, path, unsigned(width), unsigned(height));
        f.width = s.geometry.width, f.height = s.geometry.height;
        if (!demo::RenderPattern(s.renderTarget, 0)) throw std::runtime_error("cannot render the frame");
        // The first frames take the lock through the kernel and make what
        // the drawable keeps (its damage region, its pixmaps).
        Present(s, path, 3);
        XSync(s.dpy, False);

        const auto before = server.TrafficCounts();
        const auto start = Clock::now();
        Present(s, path, lengths.timed);
        XSync(s.dpy, False);
        f.fps = lengths.timed / std::chrono::duration<double>(Clock::now() - start).count();
        TrafficPerFrame(f, before, server.TrafficCounts(), lengths.timed);

        CountSyscalls(f, gettid(), [&] {
            MarkFramesBegin();
            Present(s, path, lengths.traced);
            MarkFramesEnd();
        }, lengths.traced);
        XSync(s.dpy, False);
        for (const std::string &failure : s.Close()) f.failure += failure + "; ";
    } catch (const std::exception &e) {
        f.failure = e.what();
    }
    return f;
}

const std::vector<std::pair<std::string, std::string>> &PeerEnvironment() {
    static const std::vector<std::pair<std::string, std::string>> env = {
        {"EGL_PLATFORM", "x11"},          // the X11 platform for a native display of Xlib
        {"LIBGL_ALWAYS_SOFTWARE", "1"},   // the software rasteriser (llvmpipe) through swrast
        {"LIBGL_DRI3_DISABLE", "1"},      // no DRI3: no buffers passed as descriptors over X
        // llvmpipe rasterises on the presenting thread, as the emulated GPU
        // does for the backend: no worker threads to wake every frame.
        {"LP_NUM_THREADS", "0"},
        {"MESA_SHADER_CACHE_DISABLE", "1"},  // nothing written to the user's cache
    };
    return env;
}

Figures MeasurePeer(emux::XServer &server, const std::string &peerProgram, int width, int height,
                    const RunLengths &lengths) {
    Figures f;
    f.name = "peer";
    f.peer = true;
    f.width = width, f.height = height;
    try {
        if (access(peerProgram.c_str(), X_OK) != 0)
            throw std::runtime_error(peerProgram + " was not built (no EGL and GLES 2 development files)");
        ChildProcess::Options o;
        o.argv = {peerProgram, std::to_string(width), std::to_string(height)};
        o.env = PeerEnvironment();
        o.env.emplace_back("DISPLAY", server.DisplayName());
        o.pipes = true;
        ChildProcess peer(o);
        auto answer = [&](const std::string &command) {
            if (!command.empty() && !peer.WriteLine(command)) throw std::runtime_error("the peer ended early");
            auto line = peer.ReadLine();
            if (!line) throw std::runtime_error("the peer ended early (exit status " + std::to_string(peer.Wait()) + ")");
            return *line;
        };
        if (answer("") != "ready") throw std::runtime_error("the peer did not start");

        const auto before = server.TrafficCounts();
        const std::string done = answer("frames " + std::to_string(lengths.timed));
        const auto after = server.TrafficCounts();
        double seconds = 0;
        if (std::sscanf(done.c_str(), "done %lf", &seconds) != 1 || seconds <= 0)
            throw std::runtime_error("the peer answered '" + done + "'");
        f.fps = lengths.timed / seconds;
        TrafficPerFrame(f, before, after, lengths.timed);

        CountSyscalls(f, peer.Pid(), [&] { answer("marked " + std::to_string(lengths.traced)); }, lengths.traced);
        peer.CloseInput();
        if (int status = peer.Wait(); status != 0)
            throw std::runtime_error("the peer ended with status " + std::to_string(status));
    } catch (const std::exception &e) {
        f.failure = e.what();
    }
    return f;
}

}  // namespace bench
