/* Internal declarations of the X11 window-system backend: the records shared
 * by its subsystems and the steps one subsystem offers another.  Only the
 * kwoOS_ operations (kw_os.h) are exported. */
#ifndef KW_HAL_USER_DRI_H
#define KW_HAL_USER_DRI_H

#include <X11/Xlib.h>
#include <pthread.h>
#include <drm.h>
#include <drm_sarea.h>

#include "kw_hal.h"
#include "kw_log.h"
#include "kw_os.h"
#include "xf86dri_client.h"
#include "zelext_client.h"

/* The shared area as the kernel, the X server and the clients share it. */
KW_LAYOUT_CHECK(sizeof(drm_sarea_t) == 2200, "drm_sarea is 2200 bytes");
KW_LAYOUT_CHECK(offsetof(drm_sarea_t, lock) == 0 && sizeof(drm_hw_lock_t) == 64, "hardware lock at 0, 64 bytes");
KW_LAYOUT_CHECK(offsetof(drm_sarea_t, drawable_lock) == 64, "drawable lock at 64");
KW_LAYOUT_CHECK(offsetof(drm_sarea_t, drawableTable) == 128 && sizeof(drm_sarea_drawable_t) == 8,
                "drawable table at 128, 8-byte entries");
KW_LAYOUT_CHECK(offsetof(drm_sarea_drawable_t, stamp) == 0, "stamp first in its entry");
KW_LAYOUT_CHECK(offsetof(drm_sarea_t, frame) == 2176, "frame at 2176");
KW_LAYOUT_CHECK(offsetof(drm_sarea_t, dummy_context) == 2196, "dummy_context at 2196");
KW_LAYOUT_CHECK(offsetof(drm_hw_lock_t, lock) == 0 && sizeof(((drm_hw_lock_t *)0)->lock) == 4,
                "lock word: 32 bits at 0");

/* Marks the definitions of the exported operations. */
#define KW_EXPORT __attribute__((visibility("default")))

typedef struct __DRIcontextRec __DRIcontextPriv;
typedef struct __DRIdrawableRec __DRIdrawablePriv;

/* ---- the display record (kw_dri_display.cpp) ----
 * One per kwoOS_InitLocalDisplayInfo, handed to the EGL library as the
 * opaque localDisplay.  It owns the DRM descriptor, both mappings and, while
 * present, renderTarget; the Xlib connection belongs to the caller. */
typedef struct __DRIDisplayRec {
    kwtINT drmFd;               /* kwvDRM_FD_NONE until the device is opened */
    Display *dpy;
    drm_sarea_t *pSAREA;        /* 8192 bytes mapped; null until mapped */
    kwtSIZE_T physicalAddr;     /* framebuffer handle = its physical address */
    kwtPOINTER linearAddr;      /* framebuffer mapping, fbSize bytes; null until mapped */
    kwtINT fbSize;
    kwtINT stride;
    kwtINT width;
    kwtINT height;
    kweSURF_FORMAT format;
    kwtINT screen;              /* the display's default screen */
    kwtINT bpp;
    kwoSURF renderTarget;
    __DRIcontextPriv *activeContext;
    __DRIdrawablePriv *activeDrawable;
    __DRIcontextPriv *contextStack;    /* head of the context list */
    __DRIdrawablePriv *drawableStack;  /* head of the drawable list */
    kwtUINT warned;                    /* kweLOG_ONCE kinds the log has said of this display */
} __DRIDisplay;

/* drmFd of a record whose DRM device was never opened (descriptor 0 is a
 * real descriptor of the process). */
#define kwvDRM_FD_NONE (-1)

/* Bytes of the DRM shared area mapped for every display. */
#define kwvSAREA_MAP_SIZE 8192

/* A record whose DRI connection came up incomplete stays so for its whole
 * life.  Operations that need the DRM device, the framebuffer or the shared
 * area test this first and refuse an incomplete record instead of touching
 * a null mapping. */
static inline kwtBOOL DRIConnectionComplete(const __DRIDisplay *display) {
    return display && display->drmFd != kwvDRM_FD_NONE && display->linearAddr && display->pSAREA;
}

/* The display record behind the EGL library's opaque localDisplay. */
static inline __DRIDisplay *DisplayOf(kwtPOINTER localDisplay) { return static_cast<__DRIDisplay *>(localDisplay); }

/* Bits per pixel and HAL format of a framebuffer by the screen's root depth
 * (depth 24 is A8R8G8B8, not the X8 variant). */
void PixelLayoutOfDepth(int depth, kwtINT *bpp, kweSURF_FORMAT *format);

/* ---- context and drawable records (kw_records.cpp) ----
 * Both lists hang off the display record, newest first; nothing stops two
 * records with the same key, and a lookup finds the newer one.  The lists
 * are not locked: the EGL library serialises its calls on one display. */

typedef struct __DRIcontextRec {
    kwtPOINTER eglContext;          /* the lookup key */
    kwtINT fd;                      /* the display's drmFd */
    __DRIid contextID;              /* XFree86-DRI context on the server */
    drm_context_t hHWContext;       /* what the lock word holds for this context */
    drm_hw_lock_t *hwLock;          /* the shared area's hardware lock */
    kwtUINT lockCnt;                /* not used */
    kwtBOOL initialized;            /* the lock was taken once through the kernel */
    __DRIdrawablePriv *drawablePriv;
    __DRIcontextPriv *next;
} __DRIcontextPriv;

/* Back-buffer slots of a window drawable; the pairs below are indexed by slot. */
#define kwvBACK_BUFFER_SLOTS 2

typedef struct __DRIdrawableRec {
    HALNativeWindowType drawable;   /* the lookup key */
    drm_drawable_t hHWDrawable;
    kwtINT fd;
    kwtINT refcount;                /* not used */
    kwtUINT index;                  /* slot in the shared area's stamp table */
    kwtUINT *pStamp;                /* that slot's stamp, or &lastStamp; null before the first refresh */
    kwtUINT lastStamp;
    kwtINT x, y, w, h;
    kwtINT numClipRects;
    drm_clip_rect_t *pClipRects;    /* freed with free() */
    kwtINT drawLockID;              /* not used: the drawable lock is taken with the locking process's id */
    kwtINT backX, backY;
    kwtINT backClipRectType;        /* not used */
    kwtINT numBackClipRects;
    kwtINT wWidth, wHeight;         /* aligned size of the window's back buffer */
    kwtUINT wStride;                /* bytes per row of the window's video memory, as the server gives it */
    kweSURF_FORMAT windowFormat;    /* the window's own pixels (its visual); kwvSURF_UNKNOWN when none fits */
    kwtINT xWOrigin, yWOrigin;      /* window origin in its back buffer */
    drm_clip_rect_t *pBackClipRects;
    kwtUINT nodeName;
    kwtUINT backNode;
    kwtUINT backBufferPhysAddr;
    kwtUINT *backBufferLogicalAddr;
    __DRIcontextPriv *contextPriv;
    __DRIDisplay *display;
    kwtINT screen;
    kwtBOOL drawableResize;
    kwtBOOL fullScreenMode;
    __DRIdrawablePriv *next;
    int fullscreenCovered;          /* the server's last coverage answer; kwvCOVERAGE_UNKNOWN without one */
    GC windowGC;
    Pixmap resolvePixmap[kwvBACK_BUFFER_SLOTS];
    kwtUINT32 backPixmapNode[kwvBACK_BUFFER_SLOTS];
    kwoSURF resolvePixmapSurface[kwvBACK_BUFFER_SLOTS];
    kwtBOOL directResolve[kwvBACK_BUFFER_SLOTS];
    kwtINT swapWidth[kwvBACK_BUFFER_SLOTS], swapHeight[kwvBACK_BUFFER_SLOTS];
    /* The size each slot's pixmap was built at (0 while the slot is not
     * complete): no more of a frame than that goes into the slot. */
    kwtINT slotWidth[kwvBACK_BUFFER_SLOTS], slotHeight[kwvBACK_BUFFER_SLOTS];
    kwtUINT busy[kwvBACK_BUFFER_SLOTS];
    int workerBufferIndex;
    /* Bytes of backNode's memory any CPU copy or GPU wrapper may address:
     * the size reported with the node when it was imported, never widened
     * by a later reply that names the same node. */
    kwtUINT64 backNodeBytes;
    /* The context whose hardware lock a pending generic swap holds (the
     * lock goes back with the handle it was taken with); null when none. */
    __DRIcontextPriv *swapLockHolder;
    /* The pixmap a pending generic swap copies from, taken out of its slot
     * by a rebuild while the swap was pending: copied from and freed at the
     * completion.  0 otherwise. */
    Pixmap pendingCopyPixmap;
    /* The server region of the window's damage reports, made at the first
     * report and kept at the window's size (damageWidth x damageHeight);
     * destroyed with the drawable.  0 until the first report. */
    XID damageRegion;
    kwtINT damageWidth, damageHeight;
    /* What the log has said of the drawable (kw_log_route.cpp): the
     * kweLOG_ONCE kinds of warning, and the route and reason of its last
     * frame (0 before the first). */
    kwtUINT warned;
    kwtINT route, routeReason;
} __DRIdrawablePriv;

__DRIcontextPriv *_FindContext(__DRIDisplay *display, kwtPOINTER Context);
__DRIdrawablePriv *_FindDrawable(__DRIDisplay *display, HALNativeWindowType Drawable);

/* The drawable's context while that context is still bound to it; null for
 * a drawable never bound, or whose context a later make-current moved to
 * another drawable.  Presenting needs this binding: the lock is taken with
 * the context's handle and the refresh works on the context's drawable. */
static inline __DRIcontextPriv *BoundContext(const __DRIdrawablePriv *drawable) {
    __DRIcontextPriv *context = drawable->contextPriv;
    return context && context->drawablePriv == drawable ? context : nullptr;
}

/* ---- the DRM hardware lock and the drawable lock (kw_lock.cpp) ----
 * Order: drmMutex, then the hardware lock; the drawable lock is never held
 * together with the hardware lock, and no X request is made under either.
 * Every lock operation needs a mapped shared area: callers refuse a display
 * whose DRI connection is incomplete (DRIConnectionComplete) before they
 * get here, so no lock word pointer is ever null (asserted in debug
 * builds).  Nothing nests: a holder must not take a lock again. */

/* Takes drmMutex, then the hardware lock for the context.  The first lock
 * of a context always goes through the kernel. */
void _driLock(__DRIcontextPriv *context);
/* _driLock, true when the hardware lock came by the fast path: no other
 * party (another client, the X server) has held it since this context
 * last gave it back. */
kwtBOOL LockReportingFastPath(__DRIcontextPriv *context);
/* Gives the hardware lock back, then releases drmMutex. */
void _driUnlock(__DRIcontextPriv *context);
/* The hardware lock alone: one compare-and-swap on the word, the kernel when
 * it fails. */
void _driLightLock(int fd, drm_hw_lock_t *lock, drm_context_t context);
/* The fast path alone: true when the word held exactly `context` and now
 * holds it with the held bit. */
kwtBOOL _driTryLightLock(drm_hw_lock_t *lock, drm_context_t context);
void _driLightUnlock(int fd, drm_hw_lock_t *lock, drm_context_t context);
/* The drawable lock: waits until the word is free, then stores `id`; the
 * unlock leaves a word held by another id alone.  The wait spins briefly,
 * then sleeps; a waiter that has waited a while takes the lock over from a
 * holder whose word names a process that has ended (DrawableLockId's form;
 * a stopped process is waited for, as is any word of another form). */
void _driSpinLock(drm_hw_lock_t *lock, unsigned id);
void _driSpinUnlock(drm_hw_lock_t *lock, unsigned id);
/* The calling process's drawable-lock id: its process id under a tag bit,
 * which neither the X server's id nor a DRM context's has.  The threads of a
 * process share it; the compare-and-swap from 0 still keeps them apart. */
unsigned DrawableLockId();

/* The process-wide mutex in front of the hardware lock, taken with
 * TakeDrmMutex and given back by _driUnlock, which tell the log. */
extern pthread_mutex_t drmMutex;
void TakeDrmMutex();

/* The drawable lock as a drawable takes it, with the calling process's id. */
static inline void LockDrawable(__DRIdrawablePriv *drawable) {
    _driSpinLock(&drawable->display->pSAREA->drawable_lock, DrawableLockId());
}
static inline void UnlockDrawable(__DRIdrawablePriv *drawable) {
    _driSpinUnlock(&drawable->display->pSAREA->drawable_lock, DrawableLockId());
}
/* Whether the drawable covers exactly the screen (its origin and size), as
 * it stands after its last refresh: what full-screen mode follows. */
static inline bool FillsScreen(const __DRIdrawablePriv *drawable) {
    return drawable->x == 0 && drawable->y == 0 && drawable->w == drawable->display->width &&
           drawable->h == drawable->display->height;
}
/* fullscreenCovered of a drawable the server has given no coverage answer
 * for (never asked, or the request failed): it counts as covered, so that
 * no frame goes onto the screen on a guess. */
#define kwvCOVERAGE_UNKNOWN (-1)

/* Whether the window's last refresh found it at the screen's origin and of
 * its size, showing as one clip rectangle that is the screen: a window
 * unmapped, destroyed or partly hidden has another clip list. */
static inline bool ClipIsWholeScreen(const __DRIdrawablePriv *drawable) {
    const __DRIDisplay *display = drawable->display;
    if (!FillsScreen(drawable) || drawable->numClipRects != 1 || !drawable->pClipRects) return false;
    const drm_clip_rect_t &r = drawable->pClipRects[0];
    return r.x1 == 0 && r.y1 == 0 && r.x2 == display->width && r.y2 == display->height;
}
/* Whether a frame of the drawable goes onto the on-screen render target,
 * which writes every pixel of the screen: only while the server last said
 * that the window shows over the whole screen (its clip list, and a
 * coverage answer of "not covered") and the render target exists. */
static inline bool GoesOnScreen(const __DRIdrawablePriv *drawable) {
    return drawable->fullScreenMode && drawable->fullscreenCovered == 0 && drawable->display->renderTarget &&
           ClipIsWholeScreen(drawable);
}
/* The part of a frame the on-screen render target holds: no more than the
 * screen, whatever size the frame was rendered at. */
static inline kwsPOINT OnScreenSize(const __DRIDisplay *display, kwtUINT width, kwtUINT height) {
    return kwsPOINT{kwtINT32(width < kwtUINT(display->width) ? width : kwtUINT(display->width)),
                    kwtINT32(height < kwtUINT(display->height) ? height : kwtUINT(display->height))};
}
/* Whether the X server changed the drawable since its last refresh; the
 * stamp must be pointed (pStamp set). */
static inline bool StampChanged(const __DRIdrawablePriv *drawable) {
    return __atomic_load_n(drawable->pStamp, __ATOMIC_ACQUIRE) != drawable->lastStamp;
}

/* ---- back-buffer pixmaps (kw_back_buffer.cpp) ----
 * A slot is empty (pixmap, node and surface clear), complete (all three
 * set, the node locked) or orphaned (only the node set, after a build that
 * failed once the node was imported).  Builds one slot of the window's
 * depth; Width or Height 0 takes the window's.  On failure the pixmap and
 * surface are cleared; the node field keeps a node once one was obtained. */
kweSTATUS _createBackupPixmap(Display *dpy, Window win, Pixmap *resolvePixmap, kwoSURF *resolvePixmapSurface,
                              kwtUINT Width, kwtUINT Height, kwtUINT32 *backPixmapNode);
/* Builds the drawable's slot as _createBackupPixmap does (0 takes the
 * window's size as the server reports it now) and records the size its
 * pixmap got. */
kweSTATUS BuildBackBufferSlot(Display *dpy, __DRIdrawablePriv *drawable, int slot, kwtUINT Width, kwtUINT Height);
/* Takes a slot from any state to empty, with X requests only when `dpy`. */
void _releaseBackupPixmap(Display *dpy, Pixmap *resolvePixmap, kwoSURF *resolvePixmapSurface,
                          kwtUINT32 *backPixmapNode);

/* ---- the generic swap (kw_generic_swap.cpp) ----
 * Completes the drawable's pending generic swap, if it has one: the slot is
 * retired, the next one becomes current, the lock goes back with the handle
 * it was taken with and the copy of the slot into the window is sent.
 * False, nothing changed, when none is pending.  Only the thread that made
 * the swap may complete it. */
kwtBOOL CompletePendingSwap(__DRIdrawablePriv *drawable);
/* A call that takes the lock (a swap, a context's removal) or unmaps it,
 * made on the thread whose generic swap is still pending, would wait for
 * itself or leave that swap's lock in memory that is gone: it completes
 * that swap first.  False when this thread has none pending. */
kwtBOOL CompleteThisThreadsPendingSwap();
/* The drawable of this thread's pending generic swap; null when none. */
__DRIdrawablePriv *ThisThreadsPendingSwap();

/* ---- drawable state refresh (kw_refresh.cpp) ----
 * The drawable lock and the hardware lock are given back around every X
 * request. */
/* Caller holds the drawable lock; refreshes the record from both
 * extensions and holds the drawable lock again on return. */
void _UpdateDrawableInfoDrawableInfo(__DRIdrawablePriv *drawable);
/* Same lock contract; stores the server's coverage answer. */
void _FullScreenCovered(__DRIdrawablePriv *drawable);
/* Takes the hardware lock through the kernel, revalidates a stale drawable
 * (again while its stamp moves during the passes, a bounded number of
 * times), queries coverage and notes a resize; returns holding the hardware
 * lock.  The drawable must be bound (pStamp set). */
void _ZelGetLock(__DRIdrawablePriv *drawable);
/* drmMutex and the hardware lock, refreshing the bound drawable when the
 * fast path cannot be taken.  Released with _driUnlock. */
void _driLockAndRefresh(__DRIcontextPriv *context);
/* drmMutex and the hardware lock, looping until the bound drawable is
 * current under the lock.  Released with _driUnlock. */
void _driUpdateLock(__DRIcontextPriv *context);
/* Points the drawable's stamp at its entry of the shared area's table, or at
 * its own lastStamp for an index the table does not have. */
void PointStamp(__DRIdrawablePriv *drawable);

/* ---- make-current and the on-screen render target (kw_make_current.cpp) ---- */
void _DestroyOnScreenSurfaceWrapper(__DRIDisplay *display);
void _CreateOnScreenSurfaceWrapper(__DRIdrawablePriv *drawable, kweSURF_FORMAT format);
/* The framebuffer's GPU address, 0xFFFFFFFF when it does not lie wholly
 * below 0x80000000 in GPU address space. */
kwtUINT32 _PhysToGpuAddr(kwtSIZE_T cpuPhyAddr, kwtINT bufSize);
#define kwvINVALID_GPU_ADDRESS 0xFFFFFFFFu

/* ---- the root-window probe (kw_display_query.cpp) ----
 * The pixel format of the default screen, read from a 1x1 image of its root
 * window, which is released before returning. */
typedef struct _kwsROOT_FORMAT {
    int bitsPerPixel;
    int depth;
    unsigned long redMask, greenMask, blueMask;
} kwsROOT_FORMAT;
kwtBOOL ProbeRootWindow(Display *dpy, kwsROOT_FORMAT *format);

/* The lowest run of set bits among bits 0-31 of Mask. */
void _GetColorBitsInfoFromMask(kwtSIZE_T Mask, kwtUINT *Length, kwtUINT *Offset);
/* The red, green and blue lengths and offsets of `layout` by colour masks. */
void ColourBitsOfMasks(kwtSIZE_T red, kwtSIZE_T green, kwtSIZE_T blue, halDISPLAY_INFO *layout);

/* ---- native windows (kw_window.cpp) ----
 * The HAL format of a screen's pixel layout, chosen by its green length,
 * whether blue is at bit 0 and whether there are alpha bits; false, with
 * *format untouched, for a green length other than 4, 5, 6 and 8. */
kwtBOOL SurfaceFormatOfLayout(const halDISPLAY_INFO *layout, kweSURF_FORMAT *format);
/* The HAL format of a window's pixels: the screen's own for a window of the
 * root's depth, otherwise read from its visual's colour masks (an ARGB
 * window on a 16-bit screen has pixels of 4 bytes); kwvSURF_UNKNOWN for a
 * visual no format describes. */
kweSURF_FORMAT WindowFormatOfVisual(const __DRIDisplay *display, int depth, const Visual *visual);
/* Bytes a pixel of the format takes in memory; 0 for a format not known here. */
kwtINT BytesPerPixelOfFormat(kweSURF_FORMAT format);

/* ---- video-memory nodes (kw_video_node.cpp) ----
 * A node is the HAL's handle of video memory the X server's driver or this
 * library allocated. */

/* Lock `Node`; on success (status not negative) write its GPU address and CPU
 * pointer, otherwise leave both untouched.  kwvSTATUS_MEMORY_LOCKED means the
 * node is already locked: callers unlock it and lock it again. */
kweSTATUS _LockVideoNode(kwtUINT32 Node, kwtUINT32 *Address, kwtPOINTER *Memory);

/* Unlock `Node` as a bitmap; an unlock the HAL can only finish once the GPU
 * is done is completed through a scheduled event, which passes with the
 * next commit.  Best effort. */
void _UnlockVideoNode(kwtUINT32 Node);

/* Unlock `Node` at once, for memory no GPU work queued so far uses (a CPU
 * copy's destination).  Best effort. */
void UnlockVideoNodeNow(kwtUINT32 Node);

/* Drop this process's reference to `Node`.  Best effort. */
void _FreeVideoNode(kwtUINT32 Node);

/* Unlock `Node` and drop the reference: wherever a handle goes right after
 * its unlock.  An unlock the HAL leaves pending (the GPU may still use the
 * memory) is scheduled with the release behind it in the same queue, and
 * both are submitted at once, so the handle lives until its unlock has
 * passed.  Best effort; a HAL that will not queue the release keeps the
 * handle (and its reference) rather than leave the unlock naming nothing. */
void UnlockAndFreeVideoNode(kwtUINT32 Node);

/* _LockVideoNode, once more after one unlock when the node answers that it
 * is already locked (a lock left behind by an earlier holder).  That unlock
 * is synchronous: nothing of it stays pending on the handle, whatever the
 * second lock answers. */
kweSTATUS LockVideoNodeRetrying(kwtUINT32 Node, kwtUINT32 *Address, kwtPOINTER *Memory);

/* The HAL format of a pixmap in video memory by its depth: 16 R5G6B5,
 * 24 X8R8G8B8, 32 A8R8G8B8; false, *format untouched, for any other. */
kwtBOOL PixmapFormatOfDepth(int depth, kweSURF_FORMAT *format);

/* ---- mapped pixmaps (kw_pixmap_map.cpp) ----
 * A process-wide list of the pixmaps mapped for the GPU, with a one-entry
 * cache in front of it, both under one mutex of their own (held for the
 * list's steps only, never across an X request or a HAL call): the close
 * hook of a connection runs on whichever thread closes it.
 *
 * A mapping belongs to one pixmap of one X server: it is keyed by the
 * server and the id, and every connection to that server shares it,
 * whichever address it reached the server at.  An id
 * outlives its pixmap (the server gives a freed pixmap's id, or a closed
 * connection's ids, to the next one), so a query checks that the server
 * still names the node the mapping holds before it answers from it. */

/* One mapped pixmap.  It keeps the node handle its mapping imported and
 * locked, which the unmap unlocks and releases without asking the X server,
 * so that a pixmap freed while mapped is still given back. */
typedef struct _M_Pixmap {
    Display *dpy;               /* connection given when mapped; null once that connection was closed */
    Drawable pixmap;            /* the key, with `server` */
    kwtINT mapped;              /* 1 while mapped; 0 just before the record is unlinked */
    kwtPOINTER destLogicalAddr; /* CPU address of the pixels, from the lock */
    kwtPOINTER phyAddr;         /* GPU address of the pixels, from the lock */
    kwtINT stride;              /* bytes per row, from the DrawableInfo reply */
    kwtPOINTER next;            /* the next record (PMPIXMAP); null at the tail */
    kwtUINT32 node;             /* the handle imported and locked for the mapping */
    kwtUINT32 nodeName;         /* the name the X server gave for it */
    kwtUINT server;             /* the X server of the pixmap (ServerOfDisplay) */
    kwtINT width, height, depth; /* as the X server gave them when mapping; a pixmap keeps them */
} MPIXMAP, *PMPIXMAP;

/* Head of the list, in the order pixmaps were first mapped; null when empty. */
extern PMPIXMAP _vpixmaphead;

/* The most recently mapped pixmap's values (its next is never used);
 * pixmap 0: empty.  Whenever it names a pixmap, the list holds a record of
 * it with the same values. */
extern MPIXMAP _cachepixmap;

/* The X server behind a connection, the same number for every connection
 * of the process to that server, whatever the address (the local socket,
 * TCP): told by what the server's DRI connection hands every client alike,
 * the shared area's handle and the bus id, and for a server without one by
 * the address of the server's end of the connection.  Asked of the server
 * once per connection (round trips, so never under a lock); never 0. */
kwtUINT ServerOfDisplay(Display *dpy);

/* True with a copy of the record if `pixmap` of `dpy`'s server is mapped
 * (a null `dpy`: of any server, the first mapped); false, *found untouched,
 * otherwise.  The cache answers a pixmap mapped through `dpy` itself
 * without a look at the server's identity. */
kwtBOOL _pixmapMapped(Display *dpy, Drawable pixmap, MPIXMAP *found);

/* Records `mapping` (its dpy, pixmap, server, addresses, stride, node and
 * geometry) in the cache and the list: a new record at the tail, or the
 * existing record of the pixmap updated, its dpy kept; and makes sure the
 * record forgets `dpy` when that connection closes.  False when no memory
 * is left for a new record: then neither the cache nor the list has
 * changed. */
kwtBOOL _setPixmapMapped(const MPIXMAP *mapping);

/* Empties the cache, whichever pixmap it held, and unlinks and frees the
 * record _pixmapMapped(dpy, pixmap) finds; its values go to *removed.
 * False when there is none. */
kwtBOOL _unSetPixmapMapped(Display *dpy, Drawable pixmap, MPIXMAP *removed);

/* The pixmap's node handle, imported from the name the X server gives on the
 * connection's default screen (0: no node), and its stride.  On failure
 * both are 0 and the status is kwvSTATUS_INVALID_ARGUMENT; a reply whose
 * stride does not fit a kwtINT counts as a failure and imports nothing. */
kweSTATUS _getPixmapDrawableInfo(Display *dpy, Drawable pixmap, kwtUINT *videoNode, kwtINT *s);

/* ---- input events (kw_event.cpp) ---- */

/* Rows of the key map: one per X key code 0-127. */
#define kwvKEY_MAP_ROWS 128

/* The key map, indexed by X key code, following the codes of the X server's
 * classic PC keyboard mapping.  Only `normal` is used; `extended` is
 * HAL_UNKNOWN in every row, and rows that name no key are HAL_UNKNOWN. */
extern const halKeyMap keys[kwvKEY_MAP_ROWS];

/* The driver's key for an X key code: the row's `normal`, and HAL_UNKNOWN
 * for codes beyond the table. */
halKeys KeyOfCode(unsigned int KeyCode);

#endif /* KW_HAL_USER_DRI_H */
