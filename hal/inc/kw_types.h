/* Scalar types, status codes, native handles and surface enumerations of the
 * driver, as the window-system backend and the HAL share them.  Plain C, so
 * that both the backend and the EGL library can include it. */
#ifndef KW_TYPES_H
#define KW_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KW_LAYOUT_CHECK(cond, msg) static_assert(cond, msg)
#define KW_EXTERN_C_BEGIN extern "C" {
#define KW_EXTERN_C_END }
#else
#define KW_LAYOUT_CHECK(cond, msg) _Static_assert(cond, msg)
#define KW_EXTERN_C_BEGIN
#define KW_EXTERN_C_END
#endif

/* Scalar types: all 32 bits wide on the 32-bit target. */
typedef int kwtINT;
typedef unsigned int kwtUINT;
typedef int32_t kwtINT32;
typedef uint8_t kwtUINT8;
typedef uint16_t kwtUINT16;
typedef uint32_t kwtUINT32;
typedef uint64_t kwtUINT64;
typedef int kwtBOOL;
typedef size_t kwtSIZE_T;
typedef uintptr_t kwtUINTPTR;
typedef void *kwtPOINTER;
typedef void *kwtHANDLE;
typedef const char *kwtCONST_STRING;
typedef kwtINT *kwtINT_PTR;

#define kwvFALSE 0
#define kwvTRUE 1

/* Status of every exported operation; negative values are failures. */
typedef enum _kweSTATUS {
    kwvSTATUS_OK = 0,
    kwvSTATUS_SKIP = 13,
    kwvSTATUS_INVALID_ARGUMENT = -1,
    kwvSTATUS_INVALID_OBJECT = -2,
    kwvSTATUS_OUT_OF_MEMORY = -3,
    kwvSTATUS_MEMORY_LOCKED = -4,
    kwvSTATUS_MEMORY_UNLOCKED = -5,
    kwvSTATUS_NOT_SUPPORTED = -13,
    kwvSTATUS_OUT_OF_RESOURCES = -16,
    kwvSTATUS_NOT_FOUND = -19,
    kwvSTATUS_VERSION_MISMATCH = -24
} kweSTATUS;

#define kwmIS_ERROR(status) ((status) < 0)
#define kwmIS_SUCCESS(status) ((status) >= 0)

/* Native handles: an Xlib connection, an X window id, an X pixmap id.  The
 * ids have the width of Xlib's XID. */
struct _XDisplay;
typedef struct _XDisplay *HALNativeDisplayType;
typedef unsigned long HALNativeWindowType;
typedef unsigned long HALNativePixmapType;

/* Opaque objects of the HAL; the backend always passes null for the HAL and
 * OS objects, meaning the process's default one. */
typedef struct _kwoHAL *kwoHAL;
typedef struct _kwoOS *kwoOS;
typedef struct _kwoSURF *kwoSURF;

typedef enum _kweSURF_FORMAT {
    kwvSURF_UNKNOWN = 0,
    kwvSURF_X4R4G4B4 = 203,
    kwvSURF_A4R4G4B4 = 204,
    kwvSURF_X1R5G5B5 = 206,
    kwvSURF_A1R5G5B5 = 207,
    kwvSURF_R5G6B5 = 209,
    kwvSURF_R8G8B8 = 210,
    kwvSURF_X8R8G8B8 = 211,
    kwvSURF_A8R8G8B8 = 212,
    kwvSURF_A4B4G4R4 = 300,
    kwvSURF_A1B5G5R5 = 301,
    kwvSURF_X8B8G8R8 = 305,
    kwvSURF_A8B8G8R8 = 306,
    kwvSURF_X4B4G4R4 = 317,
    kwvSURF_X1B5G5R5 = 318
} kweSURF_FORMAT;

typedef enum _kweSURF_TYPE {
    kwvSURF_TYPE_UNKNOWN = 0,
    kwvSURF_RENDER_TARGET = 3,
    kwvSURF_BITMAP = 6
} kweSURF_TYPE;

typedef enum _kweORIENTATION {
    kwvORIENTATION_TOP_BOTTOM = 0,
    kwvORIENTATION_BOTTOM_TOP = 1
} kweORIENTATION;

typedef enum _kweHARDWARE_TYPE {
    kwvHARDWARE_INVALID = 0,
    kwvHARDWARE_3D = 1,
    kwvHARDWARE_2D = 3,
    kwvHARDWARE_VG = 4
} kweHARDWARE_TYPE;

/* A point or a size of the resolve operations. */
typedef struct _kwsPOINT {
    kwtINT32 x;
    kwtINT32 y;
} kwsPOINT;

KW_LAYOUT_CHECK(sizeof(kwtINT) == 4 && sizeof(kwtUINT) == 4 && sizeof(kwtBOOL) == 4,
                "driver scalars are 32 bits");
KW_LAYOUT_CHECK(sizeof(kweSTATUS) == 4 && sizeof(kweSURF_FORMAT) == 4 &&
                    sizeof(kweSURF_TYPE) == 4 && sizeof(kweHARDWARE_TYPE) == 4,
                "driver enumerations are 32 bits");
KW_LAYOUT_CHECK(sizeof(kwsPOINT) == 8, "kwsPOINT is two signed 32-bit words");

#endif /* KW_TYPES_H */
