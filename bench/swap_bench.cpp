// One frame through each swap of a 320 x 240 window on the emulated
// platform, with the X requests, round trips and kernel lock calls it costs.
#include <benchmark/benchmark.h>

#include <memory>

#include "emu_drm.h"
#include "frames.h"
#include "emu_xserver.h"
#include "orb_emu.h"

#include <X11/Xlib.h>

#include "kw_hal_user_dri.h"

namespace {

enum class Route { Legacy, Direct, Generic };

// Sets up a server, a window and a context, presents one frame outside the measurement, then times
// the loop and reports costs per frame as the difference between two readings of the counters.
void Swap(benchmark::State &state, Route route) {
    orbemu::Reset();
    emux::Config config;
    config.screens = {{800, 600, 24}};
    emux::XServer server(config);
    // Only the direct route runs composited; the legacy and generic routes run without.
    server.SetComposited(route == Route::Direct);
    Display *dpy = XOpenDisplay(server.DisplayName().c_str());
    kwtPOINTER local = nullptr;
    kwoOS_InitLocalDisplayInfo(dpy, &local);
    HALNativeWindowType window = 0;
    kwoOS_CreateWindow(dpy, 100, 100, 320, 240, &window);
    kwoOS_ShowWindow(dpy, window);
    XSync(dpy, False);
    // The address of the benchmark state serves merely as a unique key for the context. The same
    // key must go to kwoOS_MakeCurrent and kwoOS_DestroyContext.
    kwtPOINTER key = &state;
    kwoOS_CreateContext(local, key);
    kwoOS_CreateDrawable(local, window);
    kwoOS_MakeCurrent(local, window, window, key, nullptr);
    kwoSURF frame = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, kwvSURF_A8R8G8B8, 320, 240);
    kwoSURF resolve = orbemu::CreateSurface(kwvSURF_BITMAP, kwvSURF_A8R8G8B8, 320, 240);
    void *bits = orbemu::Describe(resolve)->cpu;
    orbemu::FillSurface(frame, 0xff336699);

    auto present = [&] {
        // Both sizes are passed by address, so each frame starts from fresh values.
        kwtUINT w = 320, h = 240;
        if (route == Route::Generic) {
            // This route takes two calls per frame, the swap with its callback and then the draw,
            // and both are in the measured time.
            kwoOS_SwapBuffersGeneric_Async(local, window, frame, resolve, bits, &w, &h, bench::ResolveAndSubmit);
            kwoOS_DrawSurface(local, window);
        } else {
            kwoOS_SwapBuffers(local, window, frame, resolve, bits, &w, &h);
        }
    };
    present();  // the first frame takes the lock through the kernel
    // Sends out whatever the first frame left in Xlib's buffer, so that it is not counted with the
    // measured frames.
    XSync(dpy, False);
    const auto before = server.TrafficCounts();
    const auto kernelBefore = emudrm::Calls().getLock + emudrm::Calls().unlock;
    for (auto _ : state) present();
    // Brings the last frames' buffered requests into the count. With 100 iterations and a
    // difference of 301 requests, taking off this call's own leaves 300, reported as 3 per frame.
    XSync(dpy, False);
    const auto after = server.TrafficCounts();
    const auto kernel = emudrm::Calls().getLock + emudrm::Calls().unlock - kernelBefore;
    // Less the closing XSync: one request, one reply.
    state.counters["X requests/frame"] =
        benchmark::Counter(double(after.requests - before.requests - 1), benchmark::Counter::kAvgIterations);
    state.counters["round trips/frame"] =
        benchmark::Counter(double(after.replies - before.replies - 1), benchmark::Counter::kAvgIterations);
    // Nothing is taken off here. Lock and unlock calls are added together, so a frame that makes
    // one of each counts as 2.
    state.counters["kernel calls/frame"] = benchmark::Counter(double(kernel), benchmark::Counter::kAvgIterations);

    kwoSURF_Destroy(frame);
    kwoSURF_Destroy(resolve);
    kwoOS_DestroyDrawable(local, window);
    kwoOS_DestroyContext(local, key);
    kwoOS_DeinitLocalDisplayInfo(dpy, &local);
    kwoOS_DestroyWindow(dpy, window);
    XCloseDisplay(dpy);
}

BENCHMARK_CAPTURE(Swap, legacy, Route::Legacy)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Swap, composited_direct, Route::Direct)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Swap, generic, Route::Generic)->Unit(benchmark::kMicrosecond);

}  // namespace
