#include "routes.h"

namespace piglit {
namespace {

Route Ours(std::string name, std::string how, std::vector<std::string> launcher, const char *swap, bool byDefault) {
    Route r{std::move(name), std::move(how), std::move(launcher),
            {{"LD_LIBRARY_PATH", ORB_EMU_EGL_DIR}, {"ORB_EMU_EGL_SWAP", swap}, {"ORB_EMU_EGL_CHECK", "1"}},
            false, byDefault};
#if defined(__SANITIZE_ADDRESS__)
    // What piglit and Mesa leave allocated at their exit is theirs; the
    // emulated EGL library's and the backend's leaks fail the test.
    r.env.push_back({"LSAN_OPTIONS", "suppressions=" ORB_FOREIGN_LEAKS});
#endif
    return r;
}

// Mesa's X11 platform over plain X11: no DRI3 (no buffers passed as
// descriptors), as `./run bench --apps` runs it.
Route Mesas() {
    Route r{"baseline", "Mesa's X11 EGL platform on a plain Xvfb", {"--plain"},
            {{"EGL_PLATFORM", "x11"}, {"LIBGL_DRI3_DISABLE", "1"}}, true, true};
#if defined(__SANITIZE_ADDRESS__)
    r.env.push_back({"ASAN_OPTIONS", "detect_leaks=0"});  // Mesa's own, in frames no suppression can name
#endif
    return r;
}

}  // namespace

const std::vector<Route> &Routes() {
    static const std::vector<Route> routes = {
        Mesas(),
        Ours("sync", "composited windows, the sync swap", {}, "sync", true),
        Ours("generic", "composited windows, the generic swap", {}, "generic", true),
        Ours("legacy-sync", "windows without video memory, the sync swap", {"--legacy"}, "sync", true),
        Ours("legacy-generic", "windows without video memory, the generic swap", {"--legacy"}, "generic", true),
        Ours("neighbours-sync", "composited windows among openbox and xcompmgr, the sync swap", {"--neighbours"},
             "sync", false),
        Ours("neighbours-legacy", "windows without video memory among openbox and xcompmgr, the sync swap",
             {"--legacy", "--neighbours"}, "sync", false),
    };
    return routes;
}

const Route &Baseline() { return Routes().front(); }

const Route *FindRoute(const std::string &name) {
    for (const Route &r : Routes())
        if (r.name == name) return &r;
    return nullptr;
}

}  // namespace piglit
