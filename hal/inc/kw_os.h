/* The operations the window-system backend exports to the EGL library.
 * Each returns a kweSTATUS; output pointers of the query operations may be
 * null when the value is not wanted. */
#ifndef KW_OS_H
#define KW_OS_H

#include "kw_display.h"

/* Declares what the EGL library calls to reach X and the DRI connection. A Display from
   kwoOS_GetDisplay serves the queries and native windows; kwoOS_InitLocalDisplayInfo derives from
   it the opaque localDisplay that contexts, drawables, binding and swaps need. Setup runs display,
   local info, window, context, drawable, bind, and teardown goes the other way. Results are best
   tested with kwmIS_ERROR, since kwvSTATUS_SKIP is positive and counts as success. The C linkage
   keeps the names the same for C and C++ callers. */
KW_EXTERN_C_BEGIN

/* ---- DRI connection of an X display ---- */
kweSTATUS kwoOS_InitLocalDisplayInfo(HALNativeDisplayType Display, kwtPOINTER *localDisplay);
/* Takes the address of the localDisplay variable, as the init call does. It comes after the
   contexts and drawables made through it are destroyed, and before kwoOS_DestroyDisplay. */
kweSTATUS kwoOS_DeinitLocalDisplayInfo(HALNativeDisplayType Display, kwtPOINTER *localDisplay);

/* ---- contexts, drawables and binding ---- */
kweSTATUS kwoOS_CreateContext(kwtPOINTER localDisplay, kwtPOINTER Context);
/* Context is a key, not a handle returned by the backend: the address given to kwoOS_CreateContext
   must be given again here and to kwoOS_MakeCurrent, so the caller's record must not move in
   between. */
kweSTATUS kwoOS_DestroyContext(kwtPOINTER localDisplay, kwtPOINTER Context);
kweSTATUS kwoOS_CreateDrawable(kwtPOINTER localDisplay, HALNativeWindowType Drawable);
/* Called before the window itself is destroyed. The example also calls it when context creation
   failed and no drawable was made, so that case has to stay harmless. */
kweSTATUS kwoOS_DestroyDrawable(kwtPOINTER localDisplay, HALNativeWindowType Drawable);
/* Drawing and reading may name different windows; the example passes one window for both and a
   null ResolveTarget. */
kweSTATUS kwoOS_MakeCurrent(kwtPOINTER localDisplay, HALNativeWindowType DrawDrawable,
                            HALNativeWindowType ReadDrawable, kwtPOINTER Context, kwoSURF ResolveTarget);
kweSTATUS kwoOS_ResizeWindow(kwtPOINTER localDisplay, HALNativeWindowType Drawable, kwtUINT Width,
                             kwtUINT Height);

/* ---- presentation ---- */
/* The resolve the generic swap is given: kwoSURF_ResolveRect's shape. */
typedef kweSTATUS (*kwtRESOLVE_RECT)(kwoSURF Source, kwoSURF Destination, const kwsPOINT *SourceOrigin,
                                     const kwsPOINT *DestOrigin, const kwsPOINT *RectSize);
kweSTATUS kwoOS_SwapBuffers(kwtPOINTER localDisplay, HALNativeWindowType Drawable, kwoSURF RenderTarget,
                            kwoSURF ResolveTarget, kwtPOINTER ResolveBits, kwtUINT *Width, kwtUINT *Height);
/* Takes the arguments of kwoOS_SwapBuffers plus the copy routine to use; kwoSURF_ResolveRect fits
   resolveRect as it is. */
kweSTATUS kwoOS_SwapBuffersGeneric_Async(kwtPOINTER localDisplay, HALNativeWindowType Drawable,
                                         kwoSURF RenderTarget, kwoSURF ResolveTarget, kwtPOINTER ResolveBits,
                                         kwtUINT *Width, kwtUINT *Height, kwtRESOLVE_RECT resolveRect);
kweSTATUS kwoOS_DrawSurface(kwtPOINTER localDisplay, HALNativeWindowType Drawable);
/* Seven kwtINT arguments stand in a row, so the compiler won't notice swapped ones: first the
   rectangle's edges, then the image's size and depth. */
kweSTATUS kwoOS_DrawImage(HALNativeDisplayType Display, HALNativeWindowType Window, kwtINT Left, kwtINT Top,
                          kwtINT Right, kwtINT Bottom, kwtINT Width, kwtINT Height, kwtINT BitsPerPixel,
                          kwtPOINTER Bits);
/* Format separates layouts that BitsPerPixel can't: X8R8G8B8 and A8B8G8R8 both have 32 bits. */
kweSTATUS kwoOS_DrawImageEx(HALNativeDisplayType Display, HALNativeWindowType Window, kwtINT Left, kwtINT Top,
                            kwtINT Right, kwtINT Bottom, kwtINT Width, kwtINT Height, kwtINT BitsPerPixel,
                            kwtPOINTER Bits, kweSURF_FORMAT Format);

/* ---- display queries ---- */
kweSTATUS kwoOS_GetDisplay(HALNativeDisplayType *Display, kwtPOINTER Context);
kweSTATUS kwoOS_GetDisplayByIndex(kwtINT DisplayIndex, HALNativeDisplayType *Display, kwtPOINTER Context);
kweSTATUS kwoOS_GetDisplayInfo(HALNativeDisplayType Display, kwtINT *Width, kwtINT *Height,
                               kwtSIZE_T *Physical, kwtINT *Stride, kwtINT *BitsPerPixel);
/* DisplayInfoSize is the caller's sizeof(halDISPLAY_INFO), which depends on pointer width. The
   example passes 0 for Window to ask about the display alone, with a zeroed record. */
kweSTATUS kwoOS_GetDisplayInfoEx(HALNativeDisplayType Display, HALNativeWindowType Window,
                                 kwtUINT DisplayInfoSize, halDISPLAY_INFO *DisplayInfo);
kweSTATUS kwoOS_GetDisplayInfoEx2(HALNativeDisplayType Display, HALNativeWindowType Window,
                                  kwtPOINTER localDisplay, kwtUINT DisplayInfoSize,
                                  halDISPLAY_INFO *DisplayInfo);
kweSTATUS kwoOS_GetDisplayVirtual(HALNativeDisplayType Display, kwtINT *Width, kwtINT *Height);
kweSTATUS kwoOS_GetDisplayBackbuffer(HALNativeDisplayType Display, HALNativeWindowType Window,
                                     kwtPOINTER *context, kwoSURF *surface, kwtUINT *Offset,
                                     kwtINT *X, kwtINT *Y);
kweSTATUS kwoOS_GetDisplayBackbufferEx(HALNativeDisplayType Display, HALNativeWindowType Window,
                                       kwtPOINTER localDisplay, kwtPOINTER *context,
                                       kwoSURF *surface, kwtUINT *Offset, kwtINT *X, kwtINT *Y);
/* Offset, X and Y have the types that kwoOS_GetDisplayBackbuffer reports through its pointers. */
kweSTATUS kwoOS_SetDisplayVirtual(HALNativeDisplayType Display, HALNativeWindowType Window,
                                  kwtUINT Offset, kwtINT X, kwtINT Y);
/* The pointer here is a Context, not the localDisplay of the other Ex calls; both are kwtPOINTER,
   so a mix-up compiles. */
kweSTATUS kwoOS_SetDisplayVirtualEx(HALNativeDisplayType Display, HALNativeWindowType Window,
                                    kwtPOINTER Context, kwoSURF Surface, kwtUINT Offset, kwtINT X,
                                    kwtINT Y);
kweSTATUS kwoOS_SetSwapInterval(HALNativeDisplayType Display, kwtINT Interval);
kweSTATUS kwoOS_SetSwapIntervalEx(HALNativeDisplayType Display, kwtINT Interval, kwtPOINTER localDisplay);
/* kwtINT_PTR is a pointer to kwtINT, not a pointer-sized integer. */
kweSTATUS kwoOS_GetSwapInterval(HALNativeDisplayType Display, kwtINT_PTR Min, kwtINT_PTR Max);
kweSTATUS kwoOS_DestroyDisplay(HALNativeDisplayType Display);
/* Answers with a status, so success is 0; a plain truth test would read it backwards. */
kweSTATUS kwoOS_IsValidDisplay(HALNativeDisplayType Display);
/* Returns a kwtBOOL, not a status: kwvFALSE equals kwvSTATUS_OK, and kwmIS_ERROR tells nothing
   about it. */
kwtBOOL kwoOS_SynchronousFlip(HALNativeDisplayType Display);
kweSTATUS kwoOS_GetNativeVisualId(HALNativeDisplayType Display, kwtINT *nativeVisualId);

/* ---- native windows ---- */
kweSTATUS kwoOS_CreateWindow(HALNativeDisplayType Display, kwtINT X, kwtINT Y, kwtINT Width,
                             kwtINT Height, HALNativeWindowType *Window);
kweSTATUS kwoOS_DestroyWindow(HALNativeDisplayType Display, HALNativeWindowType Window);
kweSTATUS kwoOS_GetWindowInfo(HALNativeDisplayType Display, HALNativeWindowType Window, kwtINT *X,
                              kwtINT *Y, kwtINT *Width, kwtINT *Height, kwtINT *BitsPerPixel,
                              kwtUINT *Offset);
kweSTATUS kwoOS_GetWindowInfoEx(HALNativeDisplayType Display, HALNativeWindowType Window, kwtINT *X,
                                kwtINT *Y, kwtINT *Width, kwtINT *Height, kwtINT *BitsPerPixel,
                                kwtUINT *Offset, kweSURF_FORMAT *Format);
kweSTATUS kwoOS_ShowWindow(HALNativeDisplayType Display, HALNativeWindowType Window);
kweSTATUS kwoOS_HideWindow(HALNativeDisplayType Display, HALNativeWindowType Window);
/* The name and icon name: UTF-8 (_NET_WM_NAME), and WM_NAME in Latin-1 or
 * compound text; a Title that is not UTF-8 is taken as Latin-1. */
kweSTATUS kwoOS_SetWindowTitle(HALNativeDisplayType Display, HALNativeWindowType Window,
                               kwtCONST_STRING Title);
kweSTATUS kwoOS_CapturePointer(HALNativeDisplayType Display, HALNativeWindowType Window);

/* Closed before the includes below because those headers open their own C linkage block. */
KW_EXTERN_C_END

#include "kw_os_event.h"
#include "kw_os_pixmap.h"

#endif /* KW_OS_H */
