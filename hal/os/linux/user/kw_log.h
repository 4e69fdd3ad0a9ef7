/* The backend's log (kw_log.cpp, kw_log_dri.cpp, kw_log_route.cpp): its
 * levels, the lines each subsystem says, and the lines held while the
 * presentation lock is.  Internal to the library. */
#ifndef KW_LOG_H
#define KW_LOG_H

#include <pthread.h>
#include <drm.h>

#include "kw_hal.h"

typedef struct __DRIDisplayRec __DRIDisplay;
typedef struct __DRIcontextRec __DRIcontextPriv;
typedef struct __DRIdrawableRec __DRIdrawablePriv;

/* ORB_EGL_LOG chooses the level and ORB_EGL_LOG_FILE where the lines go
 * (standard error without it), both read once as the library loads.  Each
 * line starts "libORB_egl: LEVEL: " and leaves in one write(2).  The
 * file's open never waits (a FIFO nobody reads is not opened), and the
 * first line the file does not take is said on standard error.
 *   error    a call fails for a reason other than its arguments;
 *   warning  (the default) a failure of the stack that changes what the
 *            caller gets, once per display or drawable and kind;
 *   info     the DRI connection step by step, registrations and bindings,
 *            and each drawable's route when it changes, with the reason;
 *   debug    per frame: the route, the lock's path, each refresh.
 * The level is tested before anything is formatted, so that a frame with
 * nothing to say costs one comparison. */
typedef enum _kweLOG_LEVEL {
    kwvLOG_NONE,
    kwvLOG_ERROR,
    kwvLOG_WARNING,
    kwvLOG_INFO,
    kwvLOG_DEBUG
} kweLOG_LEVEL;

/* The level chosen at load; not written afterwards. */
extern kweLOG_LEVEL logLevel;
static inline bool LogWants(kweLOG_LEVEL level) { return level <= logLevel; }

/* One line at `level`, printf-formatted; errno is kept.  Callers test the
 * level first (KW_LOG). */
void LogLine(kweLOG_LEVEL level, const char *format, ...) __attribute__((format(printf, 2, 3)));
#define KW_LOG(level, ...) ((void)(LogWants(level) && (LogLine(level, __VA_ARGS__), true)))

/* Lines the thread that holds drmMutex makes wait until it gives the mutex
 * back: a log that does not take a line at once must not stall the X
 * server and the other clients, which wait for the hardware lock.  The
 * mutex's taker tells the log (LogHoldLines, right after taking it), and
 * LogReleaseHeldLines gives it back, then writes what was held. */
void LogHoldLines();
void LogReleaseHeldLines(pthread_mutex_t *mutex);

/* Kinds of warning said once per display or drawable (the record's
 * `warned`). */
typedef enum _kweLOG_ONCE {
    kwvONCE_NO_DRI = 1u << 0,         /* display: a context asked of a display without direct rendering */
    kwvONCE_RESOLVE = 1u << 1,        /* drawable: the frame's resolve failed */
    kwvONCE_NODE_LOCK = 1u << 2,      /* the window's video memory could not be locked */
    kwvONCE_DIRECT = 1u << 3,         /* the GPU could not resolve into the window's memory */
    kwvONCE_IMPORT = 1u << 4,         /* the window's video memory could not be imported */
    kwvONCE_DRI_INFO = 1u << 5,       /* XFree86-DRI GetDrawableInfo failed */
    kwvONCE_ZEL_INFO = 1u << 6,       /* zelext DrawableInfo failed */
    kwvONCE_SLOT = 1u << 7,           /* a back-buffer slot without surface */
    kwvONCE_GENERIC_RESOLVE = 1u << 8 /* the generic swap's resolve function failed */
} kweLOG_ONCE;

/* True the first time `kind` is asked of the record's set. */
static inline bool FirstTime(kwtUINT *warned, kweLOG_ONCE kind) {
    if (*warned & kwtUINT(kind)) return false;
    *warned |= kwtUINT(kind);
    return true;
}
#define KW_WARN_ONCE(warned, kind, ...) \
    ((void)(LogWants(kwvLOG_WARNING) && FirstTime(warned, kind) && (LogLine(kwvLOG_WARNING, __VA_ARGS__), true)))

/* The steps of a display's DRI connection, in their order; the first four
 * are asked of the X server for the log alone, at info. */
typedef enum _kweDRI_STEP {
    kwvDRI_QUERY_VERSION,
    kwvDRI_DIRECT_RENDERING,
    kwvDRI_CLIENT_DRIVER,
    kwvDRI_ZELEXT,
    kwvDRI_OPEN_CONNECTION,
    kwvDRI_DRM_OPEN,
    kwvDRI_GET_MAGIC,
    kwvDRI_AUTHENTICATE,
    kwvDRI_DEVICE_INFO,
    kwvDRI_MAP_FRAMEBUFFER,
    kwvDRI_MAP_SHARED_AREA
} kweDRI_STEP;
const char *DriStepName(kweDRI_STEP step);
/* "dri STEP ok key=value ..." at info. */
#define KW_LOG_DRI_STEP(step, format, ...) \
    KW_LOG(kwvLOG_INFO, "dri %s ok " format, DriStepName(step), __VA_ARGS__)
/* The warning of a connection that stopped at `step`: the call's status and
 * the errno it left, and what that usually means. */
void LogDriFailure(const __DRIDisplay *display, kweDRI_STEP step, long status, int error);
/* At info: the extensions' versions, the screen's capability and the X
 * driver, asked of the server for the log before the connection opens. */
void LogServerDescription(const __DRIDisplay *display);

/* Routes a frame takes. */
typedef enum _kweROUTE {
    kwvROUTE_NONE,
    kwvROUTE_LEGACY,             /* CPU copy of the clip rectangles into the framebuffer */
    kwvROUTE_DIRECT,             /* the GPU resolves into the window's video memory */
    kwvROUTE_FALLBACK,           /* CPU copy into the window's video memory */
    kwvROUTE_FULLSCREEN,         /* resolved onto the on-screen render target */
    kwvROUTE_GENERIC,            /* the X server copies a back-buffer pixmap */
    kwvROUTE_GENERIC_FULLSCREEN, /* the generic swap onto the on-screen render target */
    kwvROUTE_SKIPPED             /* the generic swap found no clip rectangle */
} kweROUTE;
/* The route of a frame of `frameWidth` x `frameHeight`: per frame at debug,
 * and at info whenever it or its reason (read from the drawable's state)
 * differs from the last frame's. */
void NoteRouteOfFrame(__DRIdrawablePriv *drawable, kweROUTE route, kwtUINT frameWidth, kwtUINT frameHeight);
static inline void NoteRoute(__DRIdrawablePriv *drawable, kweROUTE route, kwtUINT frameWidth, kwtUINT frameHeight) {
    if (LogWants(kwvLOG_INFO)) NoteRouteOfFrame(drawable, route, frameWidth, frameHeight);
}
/* A HAL call of a swap or refresh that failed: warned once per drawable and
 * kind, with what became of the frame.  Nothing for a status not negative. */
void WarnHalFailure(__DRIdrawablePriv *drawable, kweLOG_ONCE kind, const char *call, kweSTATUS status);
static inline void WarnIfFailed(__DRIdrawablePriv *drawable, kweLOG_ONCE kind, const char *call, kweSTATUS status) {
    if (kwmIS_ERROR(status) && LogWants(kwvLOG_WARNING)) WarnHalFailure(drawable, kind, call, status);
}
/* An X extension request of the refresh that got no good answer (an X
 * error, or a missing extension). */
void WarnXFailure(__DRIdrawablePriv *drawable, kweLOG_ONCE kind, const char *request);
/* At debug: the drawable's state after a refresh by `by`, with the sizes
 * of the replies (clip rectangles of each list). */
void NoteRefresh(const __DRIdrawablePriv *drawable, const char *by);
/* At debug: whether the swap's lock for the context `handle` took the fast
 * path. */
static inline void NoteLock(drm_context_t handle, bool fastPath) {
    KW_LOG(kwvLOG_DEBUG, "lock context=%u path=%s", unsigned(handle), fastPath ? "fast" : "kernel");
}

#endif /* KW_LOG_H */
