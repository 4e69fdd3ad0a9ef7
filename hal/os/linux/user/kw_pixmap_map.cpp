// Mapping X pixmaps for the GPU: the X server names a pixmap's video-memory
// node through zelext, the node is imported and locked for its GPU and CPU
// addresses, and the mapping is kept in a process-wide list with a one-entry
// cache in front of it, so that later queries cost no import and no lock.
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlibint.h>

#include "kw_hal_user_dri.h"
#include "xf86dri_client.h"
#include "zelext_client.h"

PMPIXMAP _vpixmaphead = nullptr;
MPIXMAP _cachepixmap = {};

namespace {

// Guards the list and the cache.  Never held across an X request or a HAL
// call, nor while taking a display's lock.
std::mutex listMutex;

// The X servers the process has met, by what tells one from another; a
// server's number is its place here plus one.  It only grows: one entry
// per server ever used.  Beside it, the server of each open connection
// that has been asked, so that a connection asks its server once.  Under a
// mutex of their own, never held across an X request.
std::mutex serverMutex;
std::vector<std::string> servers;
std::vector<std::pair<Display *, kwtUINT>> connectionServers;

kwtPOINTER AsPointer(kwtUINT32 gpuAddress) {
    return reinterpret_cast<kwtPOINTER>(static_cast<std::uintptr_t>(gpuAddress));
}

PMPIXMAP Next(PMPIXMAP record) { return static_cast<PMPIXMAP>(record->next); }

// What the X server hands every client alike, whichever address the
// client reached it at: its DRI connection (the shared area's handle and
// the bus id) on the first screen that renders directly.  Empty for a
// server without XFree86-DRI (asked without a missing-extension report) or
// without such a screen.
std::string DriConnectionOf(Display *dpy) {
    int eventBase = 0, errorBase = 0;
    if (!XF86DRIQueryExtension(dpy, &eventBase, &errorBase)) return {};
    for (int screen = 0; screen < ScreenCount(dpy); ++screen) {
        int capable = 0;
        if (!XF86DRIQueryDirectRenderingCapable(dpy, screen, &capable) || !capable) continue;
        drm_handle_t sharedArea = 0;
        char *busId = nullptr;
        if (!XF86DRIOpenConnection(dpy, screen, &sharedArea, &busId)) return {};
        std::string connection = "dri " + std::to_string(sharedArea) + " " + (busId ? busId : "");
        if (busId) XFree(busId);
        return connection;
    }
    return {};
}

// A server without a DRI connection is told by the address the connection's
// socket is connected to, or, for a connection without one, by the
// display's name without its screen.
std::string AddressOfServer(Display *dpy) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(ConnectionNumber(dpy), reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
        length > sizeof(sa_family_t) && length <= sizeof address)
        return "address " + std::string(reinterpret_cast<const char *>(&address), length);
    std::string name = DisplayString(dpy) ? DisplayString(dpy) : "";
    const std::size_t colon = name.rfind(':');
    const std::size_t dot = name.find('.', colon == std::string::npos ? 0 : colon);
    if (dot != std::string::npos) name.resize(dot);
    return "display " + name;
}

// The number of the connection's server as far as it was asked before; 0
// when not yet (or for a null `dpy`).
kwtUINT KnownServer(Display *dpy) {
    std::lock_guard<std::mutex> lock(serverMutex);
    for (const auto &[known, server] : connectionServers)
        if (known == dpy) return server;
    return 0;
}

// Whether `record` is `pixmap` of the server of `dpy` (of any server for a
// null `dpy`).  `server` is that server's number, 0 while not known: a
// record made through another connection then needs it asked.
enum class Match { No, Yes, AskServer };
Match Matches(const MPIXMAP &record, Display *dpy, Drawable pixmap, kwtUINT server) {
    if (record.pixmap != pixmap) return Match::No;
    if (!dpy || record.dpy == dpy) return Match::Yes;
    if (server == 0) return Match::AskServer;
    return record.server == server ? Match::Yes : Match::No;
}

// The first record of `pixmap` of `dpy`'s server and the record before it
// (the list's mutex held); no record when there is none, or when telling
// needs the server's number (`askServer`).
struct Found {
    PMPIXMAP previous = nullptr, record = nullptr;
    bool askServer = false;
};
Found FindRecord(Display *dpy, Drawable pixmap, kwtUINT server) {
    PMPIXMAP previous = nullptr;
    for (PMPIXMAP p = _vpixmaphead; p; previous = p, p = Next(p)) {
        switch (Matches(*p, dpy, pixmap, server)) {
        case Match::No: continue;
        case Match::Yes: return Found{previous, p, false};
        case Match::AskServer: return Found{nullptr, nullptr, true};
        }
    }
    return Found{};
}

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

// Xlib calls this as a connection closes, on the thread that closes it: the
// records of that connection, and the note of its server, forget it, so
// that a later connection given the same Display is not taken for it.
int ForgetClosedDisplay(Display *dpy, XExtCodes *) {
    {
        std::lock_guard<std::mutex> lock(listMutex);
        for (PMPIXMAP p = _vpixmaphead; p; p = Next(p))
            if (p->dpy == dpy) p->dpy = nullptr;
        if (_cachepixmap.dpy == dpy) _cachepixmap.dpy = nullptr;
    }
    std::lock_guard<std::mutex> lock(serverMutex);
    std::erase_if(connectionServers, [dpy](const auto &entry) { return entry.first == dpy; });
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

// The name and stride the X server gives for the pixmap's memory (name 0:
// none); false when it gives no usable answer.  A stride that does not fit
// the caller's signed word describes no memory this library could hand out.
bool AskNodeName(Display *dpy, Drawable pixmap, kwtUINT32 *name, kwtINT *stride) {
    int x = 0, y = 0, w = 0, h = 0, numClipRects = 0, relX = 0, relY = 0;
    unsigned int alignedWidth = 0, alignedHeight = 0, replyStride = 0, nodeName = 0, phyAddress = 0;
    drm_clip_rect_t *clipRects = nullptr;
    const Bool answered = ZELEXTDrawableInfo(dpy, DefaultScreen(dpy), pixmap, &x, &y, &w, &h, &numClipRects,
                                             &clipRects, &relX, &relY, &alignedWidth, &alignedHeight, &replyStride,
                                             &nodeName, &phyAddress);
    std::free(clipRects);
    if (!answered || replyStride > unsigned(INT_MAX)) return false;
    *name = nodeName;
    *stride = kwtINT(replyStride);
    return true;
}

// The unmap form: the record's node goes back as it was taken, without the
// X server, which may no longer know the pixmap.
kweSTATUS UnmapPixmap(Display *display, Drawable pixmap) {
    if (pixmap == 0) return kwvSTATUS_INVALID_ARGUMENT;
    MPIXMAP removed;
    if (_unSetPixmapMapped(display, pixmap, &removed)) UnlockAndFreeVideoNode(removed.node);
    return kwvSTATUS_OK;
}

// Whether the X server still names, for the mapping's id, the node the
// mapping holds.  Once the pixmap has been freed, by its owner or with its
// owner's connection, the id may name another pixmap with memory of its own.
enum class Check { Same, Other, Failed };
Check CheckMapping(Display *dpy, const MPIXMAP &mapping) {
    kwtUINT32 name = 0;
    kwtINT stride = 0;
    if (!AskNodeName(dpy, mapping.pixmap, &name, &stride)) return Check::Failed;
    return name == mapping.nodeName ? Check::Same : Check::Other;
}

// Nothing recorded: no address is handed out, and `node` (0: none), an
// import of which nothing is locked, goes back.
kweSTATUS ForgetMapping(MPIXMAP *mapping, kwtUINT32 node, kweSTATUS status) {
    if (node) _FreeVideoNode(node);
    mapping->phyAddr = mapping->destLogicalAddr = nullptr;
    mapping->stride = 0;
    return status;
}

// Maps the pixmap (geometry already read): its node named, imported, locked
// and recorded.  Writes *Stride (0 when there is nothing to map) and the
// addresses; nothing is recorded on any failure.
kweSTATUS MapPixmap(MPIXMAP *mapping, kwtINT *Stride) {
    kwtUINT32 name = 0;
    kwtINT stride = 0;
    if (!AskNodeName(mapping->dpy, mapping->pixmap, &name, &stride)) {
        *Stride = 0;
        return kwvSTATUS_INVALID_ARGUMENT;
    }
    *Stride = stride;
    kwtUINT32 node = 0;
    if (name == 0 || kwmIS_ERROR(kwoHAL_ImportVideoMemory(name, &node)) || node == 0) return kwvSTATUS_OK;
    const kweSTATUS status = LockPixmapNode(node, &mapping->phyAddr, &mapping->destLogicalAddr);
    if (kwmIS_ERROR(status)) return ForgetMapping(mapping, node, status);
    mapping->stride = stride;
    mapping->node = node;
    mapping->nodeName = name;
    if (!_setPixmapMapped(mapping)) {
        UnlockAndFreeVideoNode(node);
        return ForgetMapping(mapping, 0, kwvSTATUS_OUT_OF_MEMORY);
    }
    return status;
}

// Runs `step` on the list, under its mutex, with the number of `dpy`'s
// server as far as known (0: not yet); a step that needs it unknown answers
// nullopt, and runs again once it has been asked of the server, outside
// the mutex.
template <class Step>
kwtBOOL UnderListMutex(Display *dpy, Step step) {
    kwtUINT server = KnownServer(dpy);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(listMutex);
            if (const std::optional<kwtBOOL> answer = step(server)) return *answer;
        }
        server = ServerOfDisplay(dpy);
    }
}

}  // namespace

kwtUINT ServerOfDisplay(Display *dpy) {
    if (const kwtUINT known = KnownServer(dpy)) return known;
    std::string identity = DriConnectionOf(dpy);
    if (identity.empty()) identity = AddressOfServer(dpy);
    // Noted only for a connection whose closing the list hears of: another
    // connection may later get the same Display.
    const bool watched = WatchClose(dpy);
    std::lock_guard<std::mutex> lock(serverMutex);
    auto known = std::find(servers.begin(), servers.end(), identity);
    if (known == servers.end()) known = servers.insert(servers.end(), identity);
    const kwtUINT server = kwtUINT(known - servers.begin()) + 1;
    const bool noted = std::any_of(connectionServers.begin(), connectionServers.end(),
                                   [dpy](const auto &entry) { return entry.first == dpy; });
    if (watched && !noted) connectionServers.emplace_back(dpy, server);
    return server;
}

kwtBOOL _pixmapMapped(Display *dpy, Drawable pixmap, MPIXMAP *found) {
    return UnderListMutex(dpy, [&](kwtUINT server) -> std::optional<kwtBOOL> {
        if (!_vpixmaphead) return kwvFALSE;
        if (dpy && Matches(_cachepixmap, dpy, pixmap, server) == Match::Yes) {
            *found = _cachepixmap;
            return kwvTRUE;
        }
        const Found f = FindRecord(dpy, pixmap, server);
        if (f.askServer) return std::nullopt;
        if (!f.record || !f.record->mapped) return kwvFALSE;
        *found = *f.record;
        return kwvTRUE;
    });
}

kwtBOOL _setPixmapMapped(const MPIXMAP *mapping) {
    // Outside the list's mutex: the hook takes the display's lock.
    if (mapping->dpy && !WatchClose(mapping->dpy)) return kwvFALSE;
    std::lock_guard<std::mutex> lock(listMutex);
    PMPIXMAP tail = nullptr, existing = nullptr;
    for (PMPIXMAP p = _vpixmaphead; p; p = Next(p)) {
        if (p->pixmap == mapping->pixmap && p->server == mapping->server) {
            existing = p;
            break;
        }
        tail = p;
    }
    // A new record is allocated before anything changes, so that running
    // out of memory leaves the cache and the list as they were.
    PMPIXMAP record = existing;
    if (!record) {
        record = static_cast<PMPIXMAP>(std::malloc(sizeof(MPIXMAP)));
        if (!record) return kwvFALSE;
        *record = *mapping;
        if (tail)
            tail->next = record;
        else
            _vpixmaphead = record;
        record->next = nullptr;
    } else {
        Display *const keptDpy = record->dpy;
        const kwtPOINTER keptNext = record->next;
        *record = *mapping;
        record->dpy = keptDpy;
        record->next = keptNext;
    }
    record->mapped = 1;
    _cachepixmap = *record;
    _cachepixmap.next = nullptr;
    return kwvTRUE;
}

kwtBOOL _unSetPixmapMapped(Display *dpy, Drawable pixmap, MPIXMAP *removed) {
    return UnderListMutex(dpy, [&](kwtUINT server) -> std::optional<kwtBOOL> {
        const Found f = FindRecord(dpy, pixmap, server);
        if (f.askServer) return std::nullopt;
        _cachepixmap.pixmap = 0;
        _cachepixmap.mapped = 0;
        if (!f.record) return kwvFALSE;
        f.record->mapped = 0;
        if (f.previous)
            f.previous->next = f.record->next;
        else
            _vpixmaphead = Next(f.record);
        *removed = *f.record;
        std::free(f.record);
        return kwvTRUE;
    });
}

kweSTATUS _getPixmapDrawableInfo(Display *dpy, Drawable pixmap, kwtUINT *videoNode, kwtINT *s) {
    kwtUINT32 name = 0;
    kwtINT stride = 0;
    if (!AskNodeName(dpy, pixmap, &name, &stride)) {
        *videoNode = 0;
        *s = 0;
        return kwvSTATUS_INVALID_ARGUMENT;
    }
    kwtUINT32 node = 0;
    if (name != 0 && kwmIS_ERROR(kwoHAL_ImportVideoMemory(name, &node))) node = 0;
    *videoNode = node;
    *s = stride;
    return kwvSTATUS_OK;
}

extern "C" {

KW_EXPORT kweSTATUS kwoOS_GetPixmapInfo(HALNativeDisplayType Display, HALNativePixmapType Pixmap, kwtINT *Width,
                                        kwtINT *Height, kwtINT *BitsPerPixel, kwtINT *Stride, kwtPOINTER *Bits) {
    if (!Width && !Height && !BitsPerPixel && !Stride && !Bits) return UnmapPixmap(Display, Pixmap);

    if (Pixmap == 0 || !Display) return kwvSTATUS_INVALID_ARGUMENT;
    MPIXMAP mapping{};
    bool mapped = _pixmapMapped(Display, Pixmap, &mapping);
    // A mapped pixmap costs one round trip, as the geometry query of an
    // unmapped one does: the check that its id still names it.  A mapping
    // its id has outlived is given back, and the id looked at afresh.
    if (mapped) {
        switch (CheckMapping(Display, mapping)) {
        case Check::Failed:
            return kwvSTATUS_INVALID_ARGUMENT;  // the mapping stays for its unmap
        case Check::Other: {
            MPIXMAP removed;
            if (_unSetPixmapMapped(Display, Pixmap, &removed)) UnlockAndFreeVideoNode(removed.node);
            mapped = false;
            break;
        }
        case Check::Same:
            break;
        }
    }
    if (!mapped) {
        Window root = 0;
        int x = 0, y = 0;
        unsigned int width = 0, height = 0, border = 0, depth = 0;
        if (!XGetGeometry(Display, Pixmap, &root, &x, &y, &width, &height, &border, &depth))
            return kwvSTATUS_INVALID_ARGUMENT;
        mapping = MPIXMAP{};
        mapping.dpy = Display;
        mapping.pixmap = Pixmap;
        mapping.width = kwtINT(width);
        mapping.height = kwtINT(height);
        mapping.depth = kwtINT(depth);
    }
    if (Width) *Width = mapping.width;
    if (Height) *Height = mapping.height;

    kweSTATUS status = kwvSTATUS_OK;
    if (Stride && Bits) {
        if (!mapped) {
            mapping.server = ServerOfDisplay(Display);
            status = MapPixmap(&mapping, Stride);
        }
        *Bits = mapping.phyAddr;
    }
    if (BitsPerPixel && Bits) {
        *BitsPerPixel = mapping.depth;
        *Bits = mapping.destLogicalAddr;
    }
    if (Stride) *Stride = mapping.stride;
    return status;
}

KW_EXPORT kweSTATUS kwoOS_GetPixmapInfoEx(HALNativeDisplayType Display, HALNativePixmapType Pixmap,
                                          kwtINT *Width, kwtINT *Height, kwtINT *BitsPerPixel, kwtINT *Stride,
                                          kwtPOINTER *Bits, kweSURF_FORMAT *Format) {
    if (!BitsPerPixel || !Format) return kwvSTATUS_INVALID_ARGUMENT;
    MPIXMAP before{};
    const bool mappedBefore = Display && Pixmap && _pixmapMapped(Display, Pixmap, &before);
    kwtINT stride = 0;
    kwtPOINTER gpu = nullptr;
    // A pixmap that cannot be mapped has nothing to report: its outputs stay unwritten.
    if (const kweSTATUS status = kwoOS_GetPixmapInfo(Display, Pixmap, nullptr, nullptr, nullptr, &stride, &gpu);
        kwmIS_ERROR(status))
        return status;
    kwtPOINTER cpu = nullptr;
    if (kwmIS_ERROR(kwoOS_GetPixmapInfo(Display, Pixmap, Width, Height, BitsPerPixel, nullptr, &cpu)))
        return kwvSTATUS_INVALID_ARGUMENT;
    if (!PixmapFormatOfDepth(*BitsPerPixel, Format)) {
        // A mapping made for this call alone goes back with the refusal;
        // one the caller made before stays.
        MPIXMAP now{};
        if (_pixmapMapped(Display, Pixmap, &now) && !(mappedBefore && now.node == before.node))
            UnmapPixmap(Display, Pixmap);
        return kwvSTATUS_INVALID_ARGUMENT;
    }
    if (Stride) *Stride = stride;
    if (Bits) *Bits = cpu;
    return kwvSTATUS_OK;
}

}  // extern "C"
