// Surfaces of the software HAL and the GPU's resolve: a copy recorded at the
// call with the surfaces' GPU addresses and carried out at the next commit,
// reading and writing memory through the GPU address space.
#include <algorithm>
#include <cstring>

#include "hal_state.h"

namespace orbemu {
namespace {

// An alignment of 0 leaves the value as it is, so a zero in the settings means no rounding; 100
// aligned to 16 gives 115 / 16 * 16 = 112.
kwtUINT RoundUp(kwtUINT v, kwtUINT a) { return a ? (v + a - 1) / a * a : v; }

// The surface, under a handle of its own (see State::nextSurface).
kwoSURF Keep(State &s, std::unique_ptr<Surface> f) {
    // The counter only grows, and Reset leaves it alone, so a handle kept from before a Destroy or
    // a Reset finds nothing in the map instead of a newer surface.
    auto handle = reinterpret_cast<kwoSURF>(s.nextSurface += 16);
    s.surfaces[handle] = std::move(f);
    return handle;
}

// The map keeps ownership: the pointer is good until the surface is erased, so use it under the
// same lock. An unknown handle, null included, gives null.
Surface *Find(State &s, kwoSURF handle) {
    auto it = s.surfaces.find(handle);
    return it == s.surfaces.end() ? nullptr : it->second.get();
}

// The area a resolve may touch, in window coordinates: the allocation of a
// surface the HAL made, the window of a wrapper.
kwtUINT LimitWidth(const Surface &f) { return f.wrapper ? f.width : f.alignedWidth; }
kwtUINT LimitHeight(const Surface &f) { return f.wrapper ? f.height : f.alignedHeight; }

// Window coordinates become an address through the window's origin. With gpu 0x1000, stride 256,
// window origin (2, 1) and 4 bytes per pixel, pixel (3, 4) lies at 0x1000 + 5 * 256 + 5 * 4 =
// 0x1514. The sum is 64 bits wide so that callers can see it pass the end of the 32-bit GPU space.
std::uint64_t PixelAddress(const Surface &f, std::int64_t x, std::int64_t y) {
    return f.gpu + std::uint64_t(f.y + y) * f.stride + std::uint64_t(f.x + x) * BytesPerPixel(f.format);
}

std::uint8_t *PixelPointer(State &s, const Surface &f, kwtUINT x, kwtUINT y) {
    unsigned bpp = BytesPerPixel(f.format);
    std::uint64_t gpu = PixelAddress(f, x, y);
    // The last test must come before the cast to 32 bits below, which would otherwise wrap an
    // address past 4 GiB round to low memory.
    if (bpp == 0 || x >= LimitWidth(f) || y >= LimitHeight(f) || gpu + bpp > 0x100000000ull)
        return nullptr;
    return TranslateGpu(s, kwtUINT32(gpu), bpp);
}

// The span of GPU memory a w x h block at (x, y) of the surface covers, if it
// lies in mapped memory.
std::optional<kwtUINT32> BlockAddress(State &s, const Surface &f, kwtINT32 x, kwtINT32 y,
                                      kwtINT32 w, kwtINT32 h) {
    unsigned bpp = BytesPerPixel(f.format);
    // Negative origins are refused first, since the cast to 64 bits would turn them into huge
    // values; the wide sums then cannot overflow for large sizes.
    if (x < 0 || y < 0 || std::uint64_t(x) + w > LimitWidth(f) || std::uint64_t(y) + h > LimitHeight(f))
        return std::nullopt;
    std::uint64_t start = PixelAddress(f, x, y);
    // The last row counts only for the bytes it uses, so a block that ends at the end of its
    // memory is not refused for the rest of a stride. A 10 x 4 block with stride 256 and 4 bytes
    // per pixel spans 3 * 256 + 40 = 808 bytes. QueueResolve has turned away sizes below 1, so h -
    // 1 is not negative.
    std::uint64_t span = std::uint64_t(h - 1) * f.stride + std::uint64_t(w) * bpp;
    if (start + span > 0x100000000ull || !TranslateGpu(s, kwtUINT32(start), span)) return std::nullopt;
    return kwtUINT32(start);
}

// Checks everything at the call and records the copy without touching a pixel. Both resolve entry
// points end here, and RunQueue hands the job to ExecuteResolve at the commit.
kweSTATUS QueueResolve(State &s, kwoSURF source, kwoSURF destination, kwsPOINT so, kwsPOINT dO,
                       kwsPOINT size) {
    Surface *src = Find(s, source), *dst = Find(s, destination);
    if (!src || !dst) return kwvSTATUS_INVALID_OBJECT;
    if (!BytesPerPixel(src->format) || !BytesPerPixel(dst->format)) return kwvSTATUS_NOT_SUPPORTED;
    if (size.x < 0 || size.y < 0) return kwvSTATUS_INVALID_ARGUMENT;
    // An empty rectangle succeeds without queueing a job, even when its origins lie outside the
    // surfaces.
    if (size.x == 0 || size.y == 0) return kwvSTATUS_OK;
    // A CPU view that is not the memory at the GPU address is a programming
    // fault the hardware would not survive either.
    for (const Surface *f : {src, dst})
        if (f->cpu && !CpuMatchesGpu(s, f->cpu, f->gpu)) return kwvSTATUS_INVALID_ARGUMENT;
    auto from = BlockAddress(s, *src, so.x, so.y, size.x, size.y);
    auto to = BlockAddress(s, *dst, dO.x, dO.y, size.x, size.y);
    if (!from || !to) return kwvSTATUS_INVALID_ARGUMENT;
    // The job holds addresses, strides and formats by value, so moving a window, setting another
    // buffer or destroying a surface before the commit does not change what it copies. Rows are
    // flipped only when the two orientations differ; two bottom-up surfaces copy straight.
    s.queue.push_back(ResolveJob{*from, *to, src->stride, dst->stride, src->format, dst->format,
                                 src->orientation != dst->orientation, kwtUINT(size.x),
                                 kwtUINT(size.y)});
    return kwvSTATUS_OK;
}

}  // namespace

// Runs one recorded copy. The addresses are translated again because ranges can be unmapped after
// QueueResolve checked them; a job that fails here is counted and dropped, and the commit still
// reports success. The height is at least 1, so height - 1 does not wrap.
void ExecuteResolve(State &s, const ResolveJob &job) {
    unsigned sb = BytesPerPixel(job.srcFormat), db = BytesPerPixel(job.dstFormat);
    std::uint8_t *src = TranslateGpu(s, job.srcGpu, std::size_t(job.height - 1) * job.srcStride + job.width * sb);
    std::uint8_t *dst = TranslateGpu(s, job.dstGpu, std::size_t(job.height - 1) * job.dstStride + job.width * db);
    if (!src || !dst) {
        ++s.gpuFaults;  // the memory went away between the call and the commit
        return;
    }
    for (kwtUINT r = 0; r < job.height; ++r) {
        const std::uint8_t *from = src + std::size_t(r) * job.srcStride;
        // With flip set and a height of 4, source row 0 lands in destination row 3 and row 3 in
        // row 0.
        std::uint8_t *to = dst + std::size_t(job.flip ? job.height - 1 - r : r) * job.dstStride;
        ConvertRow(job.srcFormat, job.dstFormat, from, to, job.width);
    }
    ++s.resolvesExecuted;
}

// Unref comes before the clear so that the last reference also takes the GPU range out of the
// tables. Wrappers have no memory of their own, which Unref accepts.
void DropAllSurfaces(State &s) {
    for (auto &[h, f] : s.surfaces) Unref(s, f->own);
    s.surfaces.clear();
}

kwoSURF CreateSurface(kweSURF_TYPE type, kweSURF_FORMAT format, kwtUINT width, kwtUINT height) {
    Locked st;
    State &s = st.s;
    unsigned bpp = BytesPerPixel(format);
    if (!bpp || width == 0 || height == 0 || width > 16384 || height > 16384) return nullptr;
    auto f = std::make_unique<Surface>();
    f->type = type;
    f->format = format;
    f->width = width;
    f->height = height;
    f->alignedWidth = RoundUp(width, s.settings.widthAlignment);
    f->alignedHeight = RoundUp(height, s.settings.heightAlignment);
    // The stride follows the aligned width: with the default settings, 100 x 30 at 4 bytes per
    // pixel becomes 112 x 32, a stride of 448 and 14336 bytes.
    f->stride = f->alignedWidth * bpp;
    f->own = AllocateVideoMemory(s, std::size_t(f->stride) * f->alignedHeight);
    if (!f->own) return nullptr;
    // Both addresses come from the same allocation, whose primary mapping is registered as a CPU
    // view, so the CpuMatchesGpu test in QueueResolve holds for it.
    f->cpu = f->own->primary;
    f->gpu = f->own->gpu;
    return Keep(s, std::move(f));
}

std::optional<SurfaceInfo> Describe(kwoSURF surface) {
    Locked st;
    Surface *f = Find(st.s, surface);
    if (!f) return std::nullopt;
    return SurfaceInfo{f->wrapper, f->type,         f->format,        f->orientation,
                       f->x,       f->y,            f->width,         f->height,
                       f->alignedWidth, f->alignedHeight, f->stride, f->cpu, f->gpu};
}

// The temporary Locked holds the mutex until the full expression ends, which covers the call to
// size().
std::size_t LiveSurfaces() { return Locked()->surfaces.size(); }

std::size_t LiveWrappers() {
    Locked st;
    std::size_t n = 0;
    for (const auto &[h, f] : st->surfaces) n += f->wrapper;
    return n;
}

// Writes at once, not through the queue, and covers the window, not the alignment padding. It
// stops at the first pixel that is not mapped, leaving those before it written; an empty window
// succeeds.
bool FillSurface(kwoSURF surface, std::uint32_t argb) {
    Locked st;
    Surface *f = Find(st.s, surface);
    if (!f) return false;
    for (kwtUINT y = 0; y < f->height; ++y)
        for (kwtUINT x = 0; x < f->width; ++x) {
            std::uint8_t *p = PixelPointer(st.s, *f, x, y);
            if (!p) return false;
            EncodePixel(f->format, argb, p);
        }
    return true;
}

// The bound is the aligned size for a surface the HAL made: at width 100 aligned to 112, x = 105
// can be written though FillSurface does not reach it.
bool WritePixel(kwoSURF surface, kwtUINT x, kwtUINT y, std::uint32_t argb) {
    Locked st;
    Surface *f = Find(st.s, surface);
    std::uint8_t *p = f ? PixelPointer(st.s, *f, x, y) : nullptr;
    if (p) EncodePixel(f->format, argb, p);
    return p != nullptr;
}

// The value has been through the surface's format: 0xFF804020 written to R5G6B5 reads back as
// 0xFF844121.
std::optional<std::uint32_t> ReadPixel(kwoSURF surface, kwtUINT x, kwtUINT y) {
    Locked st;
    Surface *f = Find(st.s, surface);
    std::uint8_t *p = f ? PixelPointer(st.s, *f, x, y) : nullptr;
    if (!p) return std::nullopt;
    return DecodePixel(f->format, p);
}

}  // namespace orbemu

using namespace orbemu;

extern "C" {

// Makes an empty wrapper; SetBuffer must give it memory and a format, and SetWindow an area,
// before a resolve can use it. Enter runs first, so an injected failure creates no handle and
// leaves the caller's variable untouched.
ORBEMU_API kweSTATUS kwoSURF_ConstructWrapper(kwoHAL, kwoSURF *Surface) {
    Locked st;
    if (auto f = Enter(st.s, Op::ConstructWrapper)) return *f;
    if (!Surface) return kwvSTATUS_INVALID_ARGUMENT;
    auto f = std::make_unique<orbemu::Surface>();
    f->wrapper = true;
    *Surface = Keep(st.s, std::move(f));
    return kwvSTATUS_OK;
}

// Refused for surfaces that own their memory. The addresses are stored unchecked, and QueueResolve
// tests them when a copy is asked; the caller keeps ownership, and a null Logical skips the
// comparison with the GPU address.
ORBEMU_API kweSTATUS kwoSURF_SetBuffer(kwoSURF Surface, kweSURF_TYPE Type, kweSURF_FORMAT Format,
                                       kwtUINT Stride, kwtPOINTER Logical, kwtUINT32 Physical) {
    Locked st;
    if (auto f = Enter(st.s, Op::SetBuffer)) return *f;
    orbemu::Surface *f = Find(st.s, Surface);
    if (!f || !f->wrapper) return kwvSTATUS_INVALID_OBJECT;
    if (!BytesPerPixel(Format)) return kwvSTATUS_NOT_SUPPORTED;
    f->type = Type;
    f->format = Format;
    f->stride = Stride;
    f->cpu = static_cast<std::uint8_t *>(Logical);
    f->gpu = Physical;
    return kwvSTATUS_OK;
}

ORBEMU_API kweSTATUS kwoSURF_SetWindow(kwoSURF Surface, kwtUINT X, kwtUINT Y, kwtUINT Width,
                                       kwtUINT Height) {
    Locked st;
    if (auto f = Enter(st.s, Op::SetWindow)) return *f;
    orbemu::Surface *f = Find(st.s, Surface);
    if (!f) return kwvSTATUS_INVALID_OBJECT;
    if (Width > 16384 || Height > 16384 || X > 16384 || Y > 16384) return kwvSTATUS_INVALID_ARGUMENT;
    f->x = X;
    f->y = Y;
    f->width = Width;
    f->height = Height;
    // A wrapper's allocation is unknown, so its window serves as its aligned size too. A surface
    // the HAL made keeps the size it was allocated with.
    if (f->wrapper) {
        f->alignedWidth = Width;
        f->alignedHeight = Height;
    }
    return kwvSTATUS_OK;
}

ORBEMU_API kweSTATUS kwoSURF_SetOrientation(kwoSURF Surface, kweORIENTATION Orientation) {
    Locked st;
    if (auto f = Enter(st.s, Op::SetOrientation)) return *f;
    orbemu::Surface *f = Find(st.s, Surface);
    if (!f) return kwvSTATUS_INVALID_OBJECT;
    if (Orientation != kwvORIENTATION_TOP_BOTTOM && Orientation != kwvORIENTATION_BOTTOM_TOP)
        return kwvSTATUS_INVALID_ARGUMENT;
    f->orientation = Orientation;
    return kwvSTATUS_OK;
}

// Queued jobs do not hold the memory: one that still names this surface's address may find it
// unmapped at the commit and count as a GPU fault.
ORBEMU_API kweSTATUS kwoSURF_Destroy(kwoSURF Surface) {
    Locked st;
    if (auto f = Enter(st.s, Op::Destroy)) return *f;
    auto it = st->surfaces.find(Surface);
    if (it == st->surfaces.end()) return kwvSTATUS_INVALID_OBJECT;
    Unref(st.s, it->second->own);
    st->surfaces.erase(it);
    return kwvSTATUS_OK;
}

ORBEMU_API kweSTATUS kwoSURF_GetAlignedSize(kwoSURF Surface, kwtUINT *Width, kwtUINT *Height,
                                            kwtINT *Stride) {
    Locked st;
    if (auto f = Enter(st.s, Op::GetAlignedSize)) return *f;
    orbemu::Surface *f = Find(st.s, Surface);
    if (!f) return kwvSTATUS_INVALID_OBJECT;
    if (Width) *Width = f->alignedWidth;
    if (Height) *Height = f->alignedHeight;
    if (Stride) *Stride = kwtINT(f->stride);
    return kwvSTATUS_OK;
}

ORBEMU_API kweSTATUS kwoSURF_GetFormat(kwoSURF Surface, kweSURF_TYPE *Type, kweSURF_FORMAT *Format) {
    Locked st;
    if (auto f = Enter(st.s, Op::GetFormat)) return *f;
    orbemu::Surface *f = Find(st.s, Surface);
    if (!f) return kwvSTATUS_INVALID_OBJECT;
    if (Type) *Type = f->type;
    if (Format) *Format = f->format;
    return kwvSTATUS_OK;
}

ORBEMU_API kweSTATUS kwoSURF_Resolve(kwoSURF Source, kwoSURF Destination) {
    Locked st;
    if (auto f = Enter(st.s, Op::Resolve)) return *f;
    orbemu::Surface *src = Find(st.s, Source), *dst = Find(st.s, Destination);
    if (!src || !dst) return kwvSTATUS_INVALID_OBJECT;
    // Copies the area common to both windows from their origins: 640 x 480 into 800 x 400 copies
    // 640 x 400.
    kwsPOINT size{kwtINT32(std::min(src->width, dst->width)), kwtINT32(std::min(src->height, dst->height))};
    return QueueResolve(st.s, Source, Destination, {0, 0}, {0, 0}, size);
}

// Unlike kwoSURF_Resolve this does not clip: a rectangle that leaves either surface's limits is
// refused whole.
ORBEMU_API kweSTATUS kwoSURF_ResolveRect(kwoSURF Source, kwoSURF Destination,
                                         const kwsPOINT *SourceOrigin, const kwsPOINT *DestOrigin,
                                         const kwsPOINT *RectSize) {
    Locked st;
    if (auto f = Enter(st.s, Op::ResolveRect)) return *f;
    if (!SourceOrigin || !DestOrigin || !RectSize) return kwvSTATUS_INVALID_ARGUMENT;
    return QueueResolve(st.s, Source, Destination, *SourceOrigin, *DestOrigin, *RectSize);
}

}  // extern "C"
