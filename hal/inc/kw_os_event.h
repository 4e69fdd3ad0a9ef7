/* Input events, the termination request and the loading of the EGL library,
 * as the backend exports them (included by kw_os.h). */
#ifndef KW_OS_EVENT_H
#define KW_OS_EVENT_H

#include "kw_display.h"

KW_EXTERN_C_BEGIN

/* ---- input events ----
 * Never blocks.  Takes the events of Window only, leaving those of other
 * windows queued; a window manager's WM_DELETE_WINDOW request is HAL_CLOSE,
 * and the window's events it does not translate (keys the driver's key map
 * does not name among them) are consumed silently.  kwvSTATUS_OK
 * with the named fields of *Event written (the rest left as they were),
 * kwvSTATUS_NOT_FOUND when nothing is pending, kwvSTATUS_INVALID_ARGUMENT
 * for a null Display or Event or a Window of 0, with nothing read. */
kweSTATUS kwoOS_GetEvent(HALNativeDisplayType Display, HALNativeWindowType Window, halEvent *Event);

/* ---- the EGL library ----
 * Makes Xlib thread-safe, catches SIGINT and SIGQUIT (reported as HAL_CLOSE
 * by kwoOS_GetEvent) and loads "libEGL.so" through the HAL; the HAL's status
 * is returned unchanged.  A null Handle is refused before any of it. */
kweSTATUS kwoOS_LoadEGLLibrary(kwtHANDLE *Handle);
/* Unloads what kwoOS_LoadEGLLibrary loaded; the HAL's status, or
 * kwvSTATUS_INVALID_ARGUMENT for a null Handle.  Once the last library
 * loaded is freed, the program's SIGINT and SIGQUIT handlers are back. */
kweSTATUS kwoOS_FreeEGLLibrary(kwtHANDLE Handle);

/* ---- not offered: kwvSTATUS_NOT_SUPPORTED, nothing written ---- */
kweSTATUS kwoOS_GetImage(HALNativeWindowType Window, kwtINT Left, kwtINT Top, kwtINT Right,
                         kwtINT Bottom, kwtINT *BitsPerPixel, kwtPOINTER *Bits);
kweSTATUS kwoOS_CreateClientBuffer(kwtINT Width, kwtINT Height, kwtINT Format, kwtINT Type,
                                   kwtPOINTER *ClientBuffer);
kweSTATUS kwoOS_GetClientBufferInfo(kwtPOINTER ClientBuffer, kwtINT *Width, kwtINT *Height,
                                    kwtINT *Stride, kwtPOINTER *Bits);
kweSTATUS kwoOS_DestroyClientBuffer(kwtPOINTER ClientBuffer);

KW_EXTERN_C_END

#endif /* KW_OS_EVENT_H */
