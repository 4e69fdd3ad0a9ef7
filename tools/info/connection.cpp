#include "connection.h"

#include <cstdlib>
#include <map>

#include "library_log.h"
#include "report.h"

namespace orbinfo {
namespace {

const char *FormatName(int format) {
    switch (format) {
    case 209: return "R5G6B5";
    case 211: return "X8R8G8B8";
    case 212: return "A8R8G8B8";
    default: return "unknown";
    }
}

struct Expected {
    const char *logStep;  // as the library names it
    const char *label;
    Step step;            // when it fails
};

// In the library's order; the first four it asks of the X server for the
// log alone.
constexpr Expected kExpected[] = {
    {"query-version", "DRI version", Step::DriExtension},
    {"direct-rendering", "direct rendering", Step::DirectRendering},
    {"client-driver", "X driver", Step::Zelext},
    {"zelext", "zelext", Step::Zelext},
    {"open-connection", "DRI connection", Step::OpenConnection},
    {"drm-open", "DRM device", Step::DrmOpen},
    {"get-magic", "magic", Step::GetMagic},
    {"authenticate", "authentication", Step::Authenticate},
    {"device-info", "device info", Step::DeviceInfo},
    {"screen", "screen format", Step::DeviceInfo},
    {"map-framebuffer", "framebuffer", Step::MapFramebuffer},
    {"map-shared-area", "shared area", Step::MapSharedArea},
};

std::string Value(const DriLine &d, const char *key, const char *none) {
    auto it = d.values.find(key);
    return it == d.values.end() ? std::string(none) : it->second;
}

std::string Describe(const DriLine &d) {
    auto v = [&](const char *key) { return Value(d, key, "?"); };
    if (d.step == "query-version") return "XFree86-DRI " + v("version");
    if (d.step == "direct-rendering") return "capable on screen " + v("screen");
    if (d.step == "client-driver") return v("name") + ", version " + v("ddx-version");
    if (d.step == "open-connection")
        return "opened: shared area handle " + v("sarea-handle") + ", bus id " + v("bus-id");
    if (d.step == "drm-open") return "opened by the bus id: descriptor " + v("fd");
    if (d.step == "get-magic") return v("magic") + ", from the DRM device";
    if (d.step == "authenticate") return "magic " + v("magic") + " authenticated by the X server";
    if (d.step == "device-info")
        return "framebuffer handle " + v("framebuffer-handle") + ", " + v("framebuffer-size") + " bytes, " +
               v("stride") + " bytes a row";
    if (d.step == "screen")
        return v("width") + "x" + v("height") + ", depth " + v("depth") + ", " + v("bpp") +
               " bits per pixel, format " + v("format") + " (" + FormatName(std::atoi(v("format").c_str())) + ")";
    return "mapped: " + v("size") + " bytes at " + v("address") + " (handle " + v("handle") + ")";
}

// The library's words, with the call's status and errno where it gave one.
std::string Failure(const DriLine &d) {
    auto v = [&](const char *key) { return Value(d, key, "0"); };
    if (v("status") == "0" && v("errno") == "0") return d.text;
    return d.text + " (status " + v("status") + ", errno " + v("errno") + ": " + d.errorText + ")";
}

}  // namespace

int ReportConnection(const std::vector<std::string> &lines) {
    std::map<std::string, DriLine> said;
    bool connected = false;
    for (const std::string &line : lines)
        if (auto d = ParseDriLine(line)) {
            connected = connected || d->step == "connected";
            said.emplace(d->step, *d);
        }
    for (const Expected &e : kExpected) {
        auto it = said.find(e.logStep);
        if (it == said.end()) {
            // A step the library does not ask for itself at all is not
            // needed: the X driver's name.
            if (e.step == Step::Zelext && std::string(e.logStep) == "client-driver") continue;
            return Failed(Step::Tool, std::string("the library's log says nothing of ") + e.logStep);
        }
        const DriLine &d = it->second;
        if (!d.ok) return Failed(e.step, Failure(d));
        // The tool asked the X server about zelext itself.
        if (d.step != "zelext") Line(e.label, "%s", Describe(d).c_str());
    }
    if (!connected) return Failed(Step::Tool, "the library's log does not say the connection came up");
    return 0;
}

}  // namespace orbinfo
