/* The pixmap operations the backend exports to the EGL library: mapping a
 * pixmap's video memory into the GPU's and the process's address space, and
 * creating, filling, reading and destroying pixmaps through Xlib. */
#ifndef KW_OS_PIXMAP_H
#define KW_OS_PIXMAP_H

#include "kw_display.h"

KW_EXTERN_C_BEGIN

/* ---- mapping ----
 * A mapping belongs to one pixmap of one X server, whichever connection to
 * that server asks.  With every output null: undo the mapping of Pixmap on
 * Display's server (a null Display: of any server), without asking the X
 * server, so also for a pixmap already freed.  Otherwise: report the
 * geometry, and map the pixmap when both Stride and Bits are given.  *Bits
 * receives the CPU address when BitsPerPixel is given too (which then gets
 * the depth), the GPU address when only Stride and Bits are given. */
kweSTATUS kwoOS_GetPixmapInfo(HALNativeDisplayType Display, HALNativePixmapType Pixmap, kwtINT *Width,
                              kwtINT *Height, kwtINT *BitsPerPixel, kwtINT *Stride, kwtPOINTER *Bits);
/* Maps the pixmap and reports its HAL format (depth 16, 24 or 32);
 * BitsPerPixel and Format are required, *Bits gets the CPU address.  A
 * depth without a format gives back the mapping made for the call. */
kweSTATUS kwoOS_GetPixmapInfoEx(HALNativeDisplayType Display, HALNativePixmapType Pixmap, kwtINT *Width,
                                kwtINT *Height, kwtINT *BitsPerPixel, kwtINT *Stride, kwtPOINTER *Bits,
                                kweSURF_FORMAT *Format);

/* ---- creation and transfer ---- */
/* BitsPerPixel 16 or 32 is the depth; 0 takes the screen's bits per pixel. */
kweSTATUS kwoOS_CreatePixmap(HALNativeDisplayType Display, kwtINT Width, kwtINT Height, kwtINT BitsPerPixel,
                             HALNativePixmapType *Pixmap);
kweSTATUS kwoOS_DestroyPixmap(HALNativeDisplayType Display, HALNativePixmapType Pixmap);
/* Puts the rectangle (Left, Top)-(Right, Bottom), right and bottom exclusive,
 * of the Width x Height image Bits (rows of Width x BitsPerPixel / 8 bytes) at
 * the same position into the pixmap, at the pixmap's depth: BitsPerPixel from
 * the depth up to the bits the server stores it in (24 or 32 for a depth of
 * 24).  Asks the server for the pixmap's depth first (one round trip). */
kweSTATUS kwoOS_DrawPixmap(HALNativeDisplayType Display, HALNativePixmapType Pixmap, kwtINT Left, kwtINT Top,
                           kwtINT Right, kwtINT Bottom, kwtINT Width, kwtINT Height, kwtINT BitsPerPixel,
                           kwtPOINTER Bits);
/* Copies the pixmap's rows into DstBits (DstStride bytes per row, DstHeight
 * rows); DstFormat R5G6B5, X8R8G8B8 or A8R8G8B8 only gates the call. */
kweSTATUS kwoOS_CopyPixmapBits(HALNativeDisplayType Display, HALNativePixmapType Pixmap, kwtUINT DstWidth,
                               kwtUINT DstHeight, kwtINT DstStride, kweSURF_FORMAT DstFormat,
                               kwtPOINTER DstBits);

KW_EXTERN_C_END

#endif /* KW_OS_PIXMAP_H */
