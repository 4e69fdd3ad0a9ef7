#include "pixmaps.h"

#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kw_hal.h"
#include "orb_emu.h"
#include "pixel_transfer.h"
#include "surfaces.h"

namespace emuegl {
namespace {

// A pixmap's memory as the backend maps it; no CPU or GPU address where
// the X server gives the pixmap none.
struct Mapping {
    unsigned width = 0, height = 0;
    kwtINT stride = 0;
    kweSURF_FORMAT format = kwvSURF_UNKNOWN;
    kwtPOINTER cpu = nullptr;
    kwtUINT32 gpu = 0;
};

// The backend maps any drawable: whether `id` names a live pixmap is asked
// through XCB, so that an id of nothing (or of a window) is told to this
// library rather than to the program's Xlib error handler.
bool IsPixmap(::Display *native, Pixmap id) {
    if (id == 0) return false;
    xcb_connection_t *c = XGetXCBConnection(native);
    const xcb_get_geometry_cookie_t geometry = xcb_get_geometry(c, xcb_drawable_t(id));
    const xcb_get_window_attributes_cookie_t window = xcb_get_window_attributes(c, xcb_window_t(id));
    xcb_generic_error_t *error = nullptr;
    xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, geometry, &error);
    std::free(error);
    error = nullptr;
    xcb_get_window_attributes_reply_t *w = xcb_get_window_attributes_reply(c, window, &error);
    std::free(error);
    const bool pixmap = g && !w;
    std::free(g);
    std::free(w);
    return pixmap;
}

kweSURF_FORMAT FormatOfDepth(kwtINT depth) {
    switch (depth) {
        case 16: return kwvSURF_R5G6B5;
        case 24: return kwvSURF_X8R8G8B8;
        case 32: return kwvSURF_A8R8G8B8;
    }
    return kwvSURF_UNKNOWN;
}

// The backend keeps the process's mapped pixmaps in one list with no lock
// of its own: the calls that map, unmap or look pixmaps up take turns,
// across displays.
std::mutex mappingsLock;

::Display *NativeForUnmap(const Display &d) { return d.closed ? nullptr : d.native; }  // null: of any server

void Unmap(const Display &d, Pixmap pixmap) {
    std::lock_guard guard(mappingsLock);
    kwoOS_GetPixmapInfo(NativeForUnmap(d), pixmap, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// EGL_SUCCESS with `m` filled in, or the error: EGL_BAD_NATIVE_PIXMAP for
// an id that names no pixmap, EGL_BAD_MATCH for a pixmap of a depth without
// a format.
EGLint Map(const Display &d, Pixmap pixmap, Mapping &m) {
    if (!d.Live() || !IsPixmap(d.native, pixmap)) return EGL_BAD_NATIVE_PIXMAP;
    kwtINT width = 0, height = 0, depth = 0;
    std::unique_lock mapping(mappingsLock);
    if (kwmIS_ERROR(kwoOS_GetPixmapInfoEx(d.native, pixmap, &width, &height, &depth, &m.stride, &m.cpu, &m.format))) {
        mapping.unlock();
        const auto format = PixmapFormat(d, pixmap);
        return format && *format == kwvSURF_UNKNOWN ? EGL_BAD_MATCH : EGL_BAD_NATIVE_PIXMAP;
    }
    if (width <= 0 || height <= 0 || (m.cpu && m.stride < width * kwtINT(orbemu::BytesPerPixel(m.format)))) {
        mapping.unlock();
        Unmap(d, pixmap);
        return EGL_BAD_NATIVE_PIXMAP;
    }
    m.width = unsigned(width), m.height = unsigned(height);
    kwtINT stride = 0;
    kwtPOINTER gpu = nullptr;
    if (m.cpu && kwmIS_SUCCESS(kwoOS_GetPixmapInfo(d.native, pixmap, nullptr, nullptr, nullptr, &stride, &gpu)))
        m.gpu = kwtUINT32(reinterpret_cast<std::uintptr_t>(gpu));
    return EGL_SUCCESS;
}

// Whether a pixmap other than through `except` is mapped for a surface.
bool MappedForSurface(const Display &d, Pixmap pixmap, const Surface *except) {
    for (auto &s : d.surfaces)
        if (s.get() != except && s->pixmap && s->xid == pixmap && s->mapped) return true;
    return false;
}

// The HAL surfaces a frame goes into the pixmap's memory by: a render
// target of the pixmap's format and a wrapper over the mapping.  False
// (nothing left made) where the mapping has no addresses or the HAL refuses.
bool MakeTargets(const Mapping &m, kwoSURF &render, kwoSURF &wrapper) {
    render = wrapper = nullptr;
    if (!m.cpu || !m.gpu) return false;
    render = orbemu::CreateSurface(kwvSURF_RENDER_TARGET, m.format, m.width, m.height);
    const bool made = render && kwmIS_SUCCESS(kwoSURF_ConstructWrapper(nullptr, &wrapper)) &&
                      kwmIS_SUCCESS(kwoSURF_SetBuffer(wrapper, kwvSURF_BITMAP, m.format, kwtUINT(m.stride), m.cpu, m.gpu)) &&
                      kwmIS_SUCCESS(kwoSURF_SetWindow(wrapper, 0, 0, m.width, m.height));
    if (made) return true;
    for (kwoSURF *s : {&render, &wrapper})
        if (*s) kwoSURF_Destroy(std::exchange(*s, nullptr));
    return false;
}

void Encode(const std::vector<std::uint32_t> &argb, unsigned width, unsigned rows, unsigned fromStride,
            kweSURF_FORMAT format, std::uint8_t *out, std::size_t stride) {
    const unsigned bytes = orbemu::BytesPerPixel(format);
    for (unsigned y = 0; y < rows; ++y)
        for (unsigned x = 0; x < width; ++x)
            orbemu::EncodePixel(format, argb[std::size_t(y) * fromStride + x], out + y * stride + std::size_t(x) * bytes);
}

// `width` x `height` of the frame `argb` (rows `fromStride` words apart)
// into the pixmap: by a GPU copy into the mapping where the targets were
// made, by kwoOS_DrawPixmap where not.
bool PutFrame(const Display &d, Pixmap pixmap, kweSURF_FORMAT format, kwoSURF render, kwoSURF wrapper,
              const std::vector<std::uint32_t> &argb, unsigned fromStride, unsigned width, unsigned height) {
    if (render && wrapper) {
        const auto target = orbemu::Describe(render);
        if (!target || !target->cpu) return false;
        Encode(argb, width, height, fromStride, format, static_cast<std::uint8_t *>(target->cpu), target->stride);
        const kwsPOINT origin{0, 0}, size{kwtINT32(width), kwtINT32(height)};
        if (kwmIS_ERROR(kwoSURF_ResolveRect(render, wrapper, &origin, &origin, &size))) return false;
        return kwmIS_SUCCESS(kwoHAL_Commit(nullptr, kwvTRUE));  // done before X reads the pixmap
    }
    const unsigned bytes = orbemu::BytesPerPixel(format);
    std::vector<std::uint8_t> packed(std::size_t(width) * height * bytes);
    Encode(argb, width, height, fromStride, format, packed.data(), std::size_t(width) * bytes);
    return kwmIS_SUCCESS(kwoOS_DrawPixmap(d.native, pixmap, 0, 0, kwtINT(width), kwtINT(height), kwtINT(width),
                                          kwtINT(height), kwtINT(bytes * 8), packed.data()));
}

bool GoodPixmapAttributes(const EGLint *attributes) {
    for (const EGLint *a = attributes; a && a[0] != EGL_NONE; a += 2)
        if (!EverySurfaceTakes(a)) return false;
    return true;
}

EGLSurface Pbuffer(const Config &config, unsigned width, unsigned height, const EGLint *attributes) {
    std::vector<EGLint> list = {EGL_WIDTH, EGLint(width), EGL_HEIGHT, EGLint(height)};
    for (const EGLint *a = attributes; a && a[0] != EGL_NONE; a += 2)
        if (a[0] == EGL_GL_COLORSPACE) list.insert(list.end(), {a[0], a[1]});
    list.push_back(EGL_NONE);
    const Mesa *m = GetMesa();
    return m->CreatePbufferSurface(m->display, config.mesa, list.data());
}

}  // namespace

std::optional<kweSURF_FORMAT> PixmapFormat(const Display &d, Pixmap pixmap) {
    if (!d.Live() || !IsPixmap(d.native, pixmap)) return std::nullopt;
    kwtINT depth = 0;
    kwtPOINTER bits = nullptr;  // asked for the depth; without a stride nothing is mapped
    std::lock_guard guard(mappingsLock);
    if (kwmIS_ERROR(kwoOS_GetPixmapInfo(d.native, pixmap, nullptr, nullptr, &depth, nullptr, &bits)))
        return std::nullopt;
    return FormatOfDepth(depth);
}

bool ConfigMatches(const Config &c, kweSURF_FORMAT format) {
    const Mesa *m = GetMesa();
    EGLint red = 0, green = 0, blue = 0, alpha = 0;
    m->GetConfigAttrib(m->display, c.mesa, EGL_RED_SIZE, &red);
    m->GetConfigAttrib(m->display, c.mesa, EGL_GREEN_SIZE, &green);
    m->GetConfigAttrib(m->display, c.mesa, EGL_BLUE_SIZE, &blue);
    m->GetConfigAttrib(m->display, c.mesa, EGL_ALPHA_SIZE, &alpha);
    switch (format) {
        case kwvSURF_R5G6B5: return red == 5 && green == 6 && blue == 5 && alpha == 0;
        case kwvSURF_X8R8G8B8: return red == 8 && green == 8 && blue == 8 && (alpha == 0 || alpha == 8);
        case kwvSURF_A8R8G8B8: return red == 8 && green == 8 && blue == 8 && alpha == 8;
        default: return false;
    }
}

EGLint MakePixmapSurface(Display &d, const Config &config, Pixmap pixmap, const EGLint *attributes, Surface *&made) {
    if (!GoodPixmapAttributes(attributes)) return EGL_BAD_ATTRIBUTE;
    if (MappedForSurface(d, pixmap, nullptr)) return EGL_BAD_ALLOC;  // one surface per pixmap
    Mapping m;
    if (EGLint error = Map(d, pixmap, m); error != EGL_SUCCESS) return error;
    if (!ConfigMatches(config, m.format)) {
        Unmap(d, pixmap);
        return EGL_BAD_MATCH;
    }
    auto s = std::make_unique<Surface>();
    s->display = &d;
    s->config = &config;
    s->pixmap = s->mapped = true;
    s->xid = pixmap;
    s->width = m.width, s->height = m.height;
    s->pixmapFormat = m.format;
    s->pixmapStride = m.stride;
    s->resolveBits = m.cpu;
    s->mesa = Pbuffer(config, m.width, m.height, attributes);
    if (s->mesa == EGL_NO_SURFACE) {
        Unmap(d, pixmap);
        return EGL_BAD_ALLOC;
    }
    MakeTargets(m, s->renderTarget, s->resolveTarget);  // without them, kwoOS_DrawPixmap
    TakePixmapPixels(d, *s);  // rendering into a pixmap keeps what it holds
    made = s.get();
    d.surfaces.push_back(std::move(s));
    return EGL_SUCCESS;
}

bool FinishRendering(Display &d, Surface &s) {
    if (!s.pixmap || !s.mapped || !d.Live()) return false;
    std::vector<std::uint32_t> argb;
    if (!ReadSurface(s.mesa, s.width, s.height, argb)) return false;
    return PutFrame(d, s.xid, s.pixmapFormat, s.renderTarget, s.resolveTarget, argb, s.width, s.width, s.height);
}

bool TakePixmapPixels(Display &d, Surface &s) {
    if (!s.pixmap || !s.mapped || !d.Live()) return false;
    const unsigned bytes = orbemu::BytesPerPixel(s.pixmapFormat);
    const std::uint8_t *rows = static_cast<const std::uint8_t *>(s.resolveBits);
    std::size_t stride = std::size_t(s.pixmapStride);
    std::vector<std::uint8_t> copied;
    if (rows) {
        XSync(d.native, False);  // what X was asked to draw into the pixmap is in its memory
    } else {
        stride = std::size_t(s.width) * bytes;
        copied.resize(stride * s.height);
        if (kwmIS_ERROR(kwoOS_CopyPixmapBits(d.native, s.xid, s.width, s.height, kwtINT(stride), s.pixmapFormat,
                                             copied.data())))
            return false;
        rows = copied.data();
    }
    std::vector<std::uint32_t> argb(std::size_t(s.width) * s.height);
    for (unsigned y = 0; y < s.height; ++y)
        for (unsigned x = 0; x < s.width; ++x)
            argb[std::size_t(y) * s.width + x] = orbemu::DecodePixel(s.pixmapFormat, rows + y * stride + std::size_t(x) * bytes);
    return WriteSurface(s.mesa, s.width, s.height, argb);
}

EGLint CopyBuffers(Display &d, Surface &s, Pixmap target) {
    const bool mappedBefore = MappedForSurface(d, target, nullptr);
    Mapping m;
    if (EGLint error = Map(d, target, m); error != EGL_SUCCESS) return error;
    auto done = [&](EGLint result) {
        if (!mappedBefore) Unmap(d, target);
        return result;
    };
    if (!ConfigMatches(*s.config, m.format)) return done(EGL_BAD_MATCH);
    std::vector<std::uint32_t> argb;
    if (!ReadSurface(s.mesa, s.width, s.height, argb)) return done(EGL_BAD_SURFACE);
    // The part both have, from the top left corner.
    Mapping part = m;
    part.width = std::min(m.width, s.width), part.height = std::min(m.height, s.height);
    kwoSURF render = nullptr, wrapper = nullptr;
    MakeTargets(part, render, wrapper);
    const bool put = PutFrame(d, target, m.format, render, wrapper, argb, s.width, part.width, part.height);
    for (kwoSURF h : {render, wrapper})
        if (h) kwoSURF_Destroy(h);
    return done(put ? EGL_SUCCESS : EGL_BAD_ALLOC);
}

void UnmapPixmap(Display &d, Surface &s) {
    if (!s.pixmap || !s.mapped) return;
    for (kwoSURF *h : {&s.renderTarget, &s.resolveTarget})
        if (*h) kwoSURF_Destroy(std::exchange(*h, nullptr));
    s.mapped = false;
    s.resolveBits = nullptr;
    if (!MappedForSurface(d, s.xid, &s)) Unmap(d, s.xid);
}

}  // namespace emuegl
