// Mapping X pixmaps for the GPU: the X server names a pixmap's video-memory
// node through zelext, the node is imported and locked for its GPU and CPU
// addresses, and the mapping is kept in a process-wide list with a one-entry
// cache in front of it, so that later queries cost no round trip and no lock.
// The list and the cache have no lock: mapping and unmapping calls must not
// run concurrently.
#include <climits>
#include <cstdint>
#include <cstdlib>

#include <X11/Xlibint.h>

#include "kw_hal_user_dri.h"
#include "zelext_client.h"

PMPIXMAP _vpixmaphead = nullptr;
MPIXMAP _cachepixmap = {};

namespace {

kwtPOINTER AsPointer(kwtUINT32 gpuAddress) {
    return reinterpret_cast<kwtPOINTER>(static_cast<std::uintptr_t>(gpuAddress));
}

PMPIXMAP Next(PMPIXMAP record) { return static_cast<PMPIXMAP>(record->next); }

// Lock a freshly imported node.  Addresses are written only by a lock that
// succeeded.
kweSTATUS LockPixmapNode(kwtUINT32 node, kwtPOINTER *gpu, kwtPOINTER *cpu) {
    kwtUINT32 address = 0;
    kwtPOINTER memory = nullptr;
    kweSTATUS status = LockVideoNodeRetrying(node, &address, &memory);
    if (kwmIS_ERROR(status)) return status;
    *gpu = AsPointer(address);
    *cpu = memory;
    return kwvSTATUS_OK;
}

// Xlib calls this as a connection closes: the records of that connection
// forget it, so that an unmap never reaches a freed Display.
int ForgetClosedDisplay(Display *dpy, XExtCodes *) {
    for (PMPIXMAP p = _vpixmaphead; p; p = Next(p))
        if (p->dpy == dpy) p->dpy = nullptr;
    if (_cachepixmap.dpy == dpy) _cachepixmap.dpy = nullptr;
    return 0;
}

// Hangs ForgetClosedDisplay on the connection once, on an extension entry
// of its own (no request is sent); false when Xlib has no memory for it.
bool WatchClose(Display *dpy) {
    LockDisplay(dpy);
    bool watched = false;
    for (_XExtension *e = dpy->ext_procs; e && !watched; e = e->next) watched = e->close_display == ForgetClosedDisplay;
    UnlockDisplay(dpy);
    if (watched) return true;
    XExtCodes *codes = XAddExtension(dpy);
    if (!codes) return false;
    XESetCloseDisplay(dpy, codes->extension, ForgetClosedDisplay);
    return true;
}

// The node handle recorded for a mapped pixmap.
kwtUINT32 MappedNode(Drawable pixmap) {
    for (PMPIXMAP p = _vpixmaphead; p; p = Next(p))
        if (p->pixmap == pixmap) return p->node;
    return 0;
}

// Gives back what a mapping took: one unlock and one release of its node.
void ReleaseMapping(Drawable pixmap, kwtUINT32 node) {
    _UnlockVideoNode(node);
    _FreeVideoNode(node);
    _unSetPixmapMapped(pixmap);
}

// The unmap form.  With a connection, the X server is asked first, as it
// is asked when mapping: a pixmap it can no longer describe stays mapped.
// Once the recorded connection has closed and none is given, the mapping
// is given back without asking.
kweSTATUS UnmapPixmap(Display *display, Drawable pixmap) {
    if (pixmap == 0) return kwvSTATUS_INVALID_ARGUMENT;
    kwtPOINTER cpu = nullptr, gpu = nullptr;
    Display *recorded = nullptr;
    kwtINT stride = 0;
    if (!_pixmapMapped(pixmap, &cpu, &gpu, &recorded, &stride)) return kwvSTATUS_OK;
    const kwtUINT32 mappedNode = MappedNode(pixmap);
    if (!display) display = recorded;
    if (!display) {
        ReleaseMapping(pixmap, mappedNode);
        return kwvSTATUS_OK;
    }

    kwtUINT named = 0;
    kwtINT replyStride = 0;
    kweSTATUS status = _getPixmapDrawableInfo(display, pixmap, &named, &replyStride);
    if (kwmIS_ERROR(status)) return status;
    if (named == 0) return kwvSTATUS_OK;  // nothing to unlock: the mapping stays
    // This query's import is one more reference, of the node the server
    // names now, which need not be the one mapped.
    _FreeVideoNode(named);
    ReleaseMapping(pixmap, mappedNode);
    return kwvSTATUS_OK;
}

}  // namespace

kwtBOOL _pixmapMapped(Drawable pixmap, kwtPOINTER *destLogicalAddr, kwtPOINTER *phyAddr, Display **dpy,
                      kwtINT *stride) {
    if (!_vpixmaphead) return kwvFALSE;
    const MPIXMAP *found = nullptr;
    if (_cachepixmap.pixmap == pixmap) {
        found = &_cachepixmap;
    } else {
        for (PMPIXMAP p = _vpixmaphead; p; p = Next(p)) {
            if (p->pixmap != pixmap) continue;
            if (!p->mapped) return kwvFALSE;
            found = p;
            break;
        }
        if (!found) return kwvFALSE;
    }
    *destLogicalAddr = found->destLogicalAddr;
    *phyAddr = found->phyAddr;
    *dpy = found->dpy;
    *stride = found->stride;
    return kwvTRUE;
}

kwtBOOL _setPixmapMapped(Drawable pixmap, kwtPOINTER destLogicalAddr, kwtPOINTER phyAddr, Display *dpy,
                         kwtINT stride, kwtUINT32 node) {
    PMPIXMAP tail = nullptr, existing = nullptr;
    for (PMPIXMAP p = _vpixmaphead; p; p = Next(p)) {
        if (p->pixmap == pixmap) {
            existing = p;
            break;
        }
        tail = p;
    }
    // A new record is allocated before anything changes, so that running
    // out of memory leaves the cache and the list as they were.
    PMPIXMAP record = existing;
    if (!record) {
        if (dpy && !WatchClose(dpy)) return kwvFALSE;
        record = static_cast<PMPIXMAP>(std::malloc(sizeof(MPIXMAP)));
        if (!record) return kwvFALSE;
        *record = MPIXMAP{dpy, pixmap, 1, destLogicalAddr, phyAddr, stride, nullptr, node};
        if (tail)
            tail->next = record;
        else
            _vpixmaphead = record;
    } else {
        record->mapped = 1;
        record->destLogicalAddr = destLogicalAddr;
        record->phyAddr = phyAddr;
        record->stride = stride;
        record->node = node;
    }
    _cachepixmap = MPIXMAP{record->dpy, pixmap, 1, destLogicalAddr, phyAddr, stride, nullptr, node};
    return kwvTRUE;
}

void _unSetPixmapMapped(Drawable pixmap) {
    _cachepixmap.pixmap = 0;
    _cachepixmap.mapped = 0;
    PMPIXMAP previous = nullptr;
    for (PMPIXMAP p = _vpixmaphead; p; previous = p, p = Next(p)) {
        if (p->pixmap != pixmap) continue;
        p->mapped = 0;
        if (previous)
            previous->next = p->next;
        else
            _vpixmaphead = static_cast<PMPIXMAP>(p->next);
        std::free(p);
        return;
    }
}

kweSTATUS _getPixmapDrawableInfo(Display *dpy, Drawable pixmap, kwtUINT *videoNode, kwtINT *s) {
    int x = 0, y = 0, w = 0, h = 0, numClipRects = 0, relX = 0, relY = 0;
    unsigned int alignedWidth = 0, alignedHeight = 0, stride = 0, nodeName = 0, phyAddress = 0;
    drm_clip_rect_t *clipRects = nullptr;
    const Bool answered = ZELEXTDrawableInfo(dpy, DefaultScreen(dpy), pixmap, &x, &y, &w, &h, &numClipRects,
                                             &clipRects, &relX, &relY, &alignedWidth, &alignedHeight, &stride,
                                             &nodeName, &phyAddress);
    std::free(clipRects);
    // A stride that does not fit the caller's signed word describes no
    // memory this library could hand out.
    if (!answered || stride > unsigned(INT_MAX)) {
        *videoNode = 0;
        *s = 0;
        return kwvSTATUS_INVALID_ARGUMENT;
    }
    kwtUINT32 node = 0;
    if (nodeName != 0 && kwmIS_ERROR(kwoHAL_ImportVideoMemory(nodeName, &node))) node = 0;
    *videoNode = node;
    *s = kwtINT(stride);
    return kwvSTATUS_OK;
}

extern "C" {

KW_EXPORT kweSTATUS kwoOS_GetPixmapInfo(HALNativeDisplayType Display, HALNativePixmapType Pixmap, kwtINT *Width,
                                        kwtINT *Height, kwtINT *BitsPerPixel, kwtINT *Stride, kwtPOINTER *Bits) {
    if (!Width && !Height && !BitsPerPixel && !Stride && !Bits) return UnmapPixmap(Display, Pixmap);

    if (Pixmap == 0 || !Display) return kwvSTATUS_INVALID_ARGUMENT;
    Window root = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(Display, Pixmap, &root, &x, &y, &width, &height, &border, &depth))
        return kwvSTATUS_INVALID_ARGUMENT;
    if (Width) *Width = kwtINT(width);
    if (Height) *Height = kwtINT(height);

    kwtPOINTER cpu = nullptr, gpu = nullptr;
    ::Display *recorded = nullptr;
    kwtINT stride = 0;
    kwtBOOL mapped = _pixmapMapped(Pixmap, &cpu, &gpu, &recorded, &stride);
    // A mapping whose connection has closed cannot speak for this id any
    // more: the X server reuses the ids of a closed connection's pixmaps.
    // It is given back, and the pixmap a live connection names now is
    // looked at afresh.
    if (mapped && !recorded) {
        ReleaseMapping(Pixmap, MappedNode(Pixmap));
        cpu = gpu = nullptr, stride = 0, mapped = kwvFALSE;
    }

    kweSTATUS status = kwvSTATUS_OK;
    if (Stride && Bits) {
        if (mapped) {
            *Bits = gpu;
        } else {
            kwtUINT node = 0;
            status = _getPixmapDrawableInfo(Display, Pixmap, &node, Stride);
            if (kwmIS_SUCCESS(status) && node != 0) {
                status = LockPixmapNode(node, &gpu, &cpu);
                if (kwmIS_SUCCESS(status) && !_setPixmapMapped(Pixmap, cpu, gpu, Display, *Stride, node)) {
                    _UnlockVideoNode(node);
                    status = kwvSTATUS_OUT_OF_MEMORY;
                }
                if (kwmIS_ERROR(status)) {
                    // Nothing recorded: the import goes back, and no address
                    // is handed out.
                    _FreeVideoNode(node);
                    cpu = gpu = nullptr;
                } else {
                    stride = *Stride;
                }
            }
            *Bits = gpu;
        }
    }
    if (BitsPerPixel && Bits) {
        *BitsPerPixel = kwtINT(depth);
        *Bits = cpu;
    }
    if (Stride) *Stride = stride;
    return status;
}

KW_EXPORT kweSTATUS kwoOS_GetPixmapInfoEx(HALNativeDisplayType Display, HALNativePixmapType Pixmap,
                                          kwtINT *Width, kwtINT *Height, kwtINT *BitsPerPixel, kwtINT *Stride,
                                          kwtPOINTER *Bits, kweSURF_FORMAT *Format) {
    if (!BitsPerPixel || !Format) return kwvSTATUS_INVALID_ARGUMENT;
    kwtINT stride = 0;
    kwtPOINTER gpu = nullptr;
    // A pixmap that cannot be mapped has nothing to report: its outputs stay unwritten.
    if (const kweSTATUS status = kwoOS_GetPixmapInfo(Display, Pixmap, nullptr, nullptr, nullptr, &stride, &gpu);
        kwmIS_ERROR(status))
        return status;
    kwtPOINTER cpu = nullptr;
    if (kwmIS_ERROR(kwoOS_GetPixmapInfo(Display, Pixmap, Width, Height, BitsPerPixel, nullptr, &cpu)))
        return kwvSTATUS_INVALID_ARGUMENT;
    if (!PixmapFormatOfDepth(*BitsPerPixel, Format)) return kwvSTATUS_INVALID_ARGUMENT;
    if (Stride) *Stride = stride;
    if (Bits) *Bits = cpu;
    return kwvSTATUS_OK;
}

}  // extern "C"
