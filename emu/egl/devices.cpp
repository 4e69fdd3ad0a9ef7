// The device calls, forwarded to Mesa's EGL; the errors are Mesa's.
#include "devices.h"

#include <algorithm>
#include <string>
#include <vector>

#include "calls.h"
#include "extensions.h"
#include "mesa.h"

namespace emuegl {
namespace {

// A device's extensions that only add queries, each answered by Mesa; a
// device display (EGL_EXT_platform_device) is not served.
constexpr const char *kQueryOnly[] = {"EGL_MESA_device_software", "EGL_EXT_device_drm",
                                      "EGL_EXT_device_drm_render_node"};

struct Device {
    EGLDeviceEXT handle;
    std::string extensions;  // of kQueryOnly, those Mesa's device has
};

// What Mesa offers for devices, gathered once by Mesas(). A null function or an empty list means
// the matching extension is not served.
struct Devices {
    PFNEGLQUERYDEVICESEXTPROC query = nullptr;
    PFNEGLQUERYDEVICESTRINGEXTPROC string = nullptr;
    PFNEGLQUERYDEVICEATTRIBEXTPROC attribute = nullptr;
    std::string mesaClient;  // Mesa's client extensions
    std::vector<Device> all;
    EGLDeviceEXT rendering = EGL_NO_DEVICE_EXT;
};

template <class F>
F Proc(const Mesa &m, const char *name) {
    // A non-null result does not prove support, as eglGetProcAddress may return a stub for a name
    // it does not implement; ServesDevices therefore checks the extension string too.
    return reinterpret_cast<F>(m.GetProcAddress(name));
}

// Needs `query` and `string` set beforehand. Any failure gives an empty list, which later reads as
// no device.
std::vector<Device> Enumerated(const Devices &d) {
    EGLint count = 0;
    if (!d.query || !d.string || !d.query(0, nullptr, &count) || count <= 0) return {};
    std::vector<EGLDeviceEXT> handles(std::size_t(count), EGL_NO_DEVICE_EXT);
    if (!d.query(count, handles.data(), &count)) return {};
    // The second call may report fewer devices than the first. The clamp drops the unfilled
    // handles and keeps a larger or negative count from resizing past what was allocated.
    handles.resize(std::size_t(std::clamp(count, 0, EGLint(handles.size()))));
    std::vector<Device> all;
    for (EGLDeviceEXT handle : handles) {
        const char *mesa = d.string(handle, EGL_EXTENSIONS);
        Device device{handle, ""};
        // Joins the names with single spaces and none in front: a device with the first two
        // becomes "EGL_MESA_device_software EGL_EXT_device_drm". A null string from Mesa leaves
        // the list empty.
        for (const char *e : kQueryOnly)
            if (mesa && Listed(mesa, e)) device.extensions += (device.extensions.empty() ? "" : " ") + std::string(e);
        all.push_back(device);
    }
    return all;
}

// Mesa's surfaceless display names no device when its software rasteriser
// renders it: that is Mesa's software device.
EGLDeviceEXT Rendering(const Mesa &m, const std::vector<Device> &all) {
    auto displayAttribute = Proc<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(m, "eglQueryDisplayAttribEXT");
    EGLAttrib named = 0;
    if (displayAttribute && displayAttribute(m.display, EGL_DEVICE_EXT, &named) && named) {
        // The device Mesa names counts only if it was enumerated too, so that the handle given to
        // programs is one Find knows. Otherwise the search falls through to the software device.
        for (const Device &d : all)
            if (d.handle == reinterpret_cast<EGLDeviceEXT>(named)) return d.handle;
    }
    for (const Device &d : all)
        if (Listed(d.extensions, "EGL_MESA_device_software")) return d.handle;
    return EGL_NO_DEVICE_EXT;
}

// Built on first use, which C++ makes safe between threads, and constant afterwards, so pointers
// into it stay good. The order matters: the functions come before Enumerated, which calls them,
// and the list before Rendering, which searches it. Without Mesa all stays null or empty.
const Devices &Mesas() {
    static const Devices devices = [] {
        Devices d;
        const Mesa *m = GetMesa();
        if (!m) return d;
        // Asked without a display, this gives the client extensions; the answer is null where
        // Mesa's EGL does not support that query.
        const char *client = m->QueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
        d.mesaClient = client ? client : "";
        d.query = Proc<PFNEGLQUERYDEVICESEXTPROC>(*m, "eglQueryDevicesEXT");
        d.string = Proc<PFNEGLQUERYDEVICESTRINGEXTPROC>(*m, "eglQueryDeviceStringEXT");
        d.attribute = Proc<PFNEGLQUERYDEVICEATTRIBEXTPROC>(*m, "eglQueryDeviceAttribEXT");
        d.all = Enumerated(d);
        d.rendering = Rendering(*m, d.all);
        return d;
    }();
    return devices;
}

const Device *Find(EGLDeviceEXT handle) {
    for (const Device &d : Mesas().all)
        if (d.handle == handle) return &d;
    return nullptr;
}

}  // namespace

// Each extension needs both Mesa's claim and the functions behind it, and the query one also a
// rendering device to report. EGL_EXT_device_base stands for the two together, so it needs both;
// any other name gives false.
bool ServesDevices(const char *clientExtension) {
    const Devices &d = Mesas();
    const std::string_view wanted = clientExtension;
    const bool enumeration = d.query && Listed(d.mesaClient, "EGL_EXT_device_enumeration");
    const bool query = d.string && d.attribute && d.rendering != EGL_NO_DEVICE_EXT &&
                       Listed(d.mesaClient, "EGL_EXT_device_query");
    if (wanted == "EGL_EXT_device_enumeration") return enumeration;
    if (wanted == "EGL_EXT_device_query") return query;
    return wanted == "EGL_EXT_device_base" && enumeration && query;
}

EGLDeviceEXT RenderingDevice() { return Mesas().rendering; }

}  // namespace emuegl

namespace e = emuegl;
using e::Failed, e::Succeeded;

// Called where it is not served (not advertised, but exported): refused.
EGL_API EGLBoolean eglQueryDevicesEXT(EGLint size, EGLDeviceEXT *devices, EGLint *count) {
    // `m` may be null here. It is used only after ServesDevices has said yes, which cannot happen
    // unless Mesa was loaded and its functions found.
    const e::Mesa *m = e::GetMesa();
    if (!e::ServesDevices("EGL_EXT_device_enumeration")) return Failed(EGL_BAD_ACCESS);
    if (!e::Mesas().query(size, devices, count)) return Failed(m->GetError());
    return Succeeded();
}

EGL_API const char *eglQueryDeviceStringEXT(EGLDeviceEXT device, EGLint name) {
    const e::Mesa *m = e::GetMesa();
    if (!e::ServesDevices("EGL_EXT_device_query")) return Failed(EGL_BAD_ACCESS, nullptr);
    // Answered from the filtered list, not from Mesa, so a program does not see device extensions
    // outside kQueryOnly. The string belongs to the static Devices, so the caller may keep the
    // pointer and must not free it.
    if (name == EGL_EXTENSIONS) {
        const e::Device *d = e::Find(device);
        if (!d) return Failed(EGL_BAD_DEVICE_EXT, nullptr);
        Succeeded();
        return d->extensions.c_str();
    }
    // Other names, such as a DRM device file, are Mesa's to answer or refuse.
    const char *answer = e::Mesas().string(device, name);
    if (!answer) return Failed(m->GetError(), nullptr);
    Succeeded();
    return answer;
}

EGL_API EGLBoolean eglQueryDeviceAttribEXT(EGLDeviceEXT device, EGLint attribute, EGLAttrib *value) {
    const e::Mesa *m = e::GetMesa();
    if (!e::ServesDevices("EGL_EXT_device_query")) return Failed(EGL_BAD_ACCESS);
    if (!e::Mesas().attribute(device, attribute, value)) return Failed(m->GetError());
    return Succeeded();
}

// Answered here and not by Mesa, as `dpy` is this library's handle. The display's lock is held
// until the return.
EGL_API EGLBoolean eglQueryDisplayAttribEXT(EGLDisplay dpy, EGLint attribute, EGLAttrib *value) {
    std::unique_lock<std::mutex> guard;
    // Initialised has already set the thread's error, so calling Failed again would overwrite it.
    if (!e::Initialised(dpy, guard)) return EGL_FALSE;
    // The device is the one attribute known here; where the query extension is not served, even
    // that is refused as unknown.
    if (!e::ServesDevices("EGL_EXT_device_query") || attribute != EGL_DEVICE_EXT) return Failed(EGL_BAD_ATTRIBUTE);
    if (!value) return Failed(EGL_BAD_PARAMETER);
    *value = reinterpret_cast<EGLAttrib>(e::RenderingDevice());
    return Succeeded();
}
