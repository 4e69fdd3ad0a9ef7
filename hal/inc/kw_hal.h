/* The HAL operations of libORB that the window-system backend calls, and the
 * request record they exchange.  Every kwoHAL and kwoOS argument is passed as
 * null (the process's default object); a negative status is a failure. */
#ifndef KW_HAL_H
#define KW_HAL_H

#include "kw_types.h"

/* Gives the backend its way into the HAL: a fixed-size request record with the calls that carry
   it, and functions for video memory, surfaces and shared libraries. The command in a record
   decides which member of its union applies, so the two are set together. For a copy, wrapper
   surfaces are constructed, given a buffer and a window, and resolved; the copy stays queued until
   kwoHAL_Commit. The record's layout is checked at compile time because both sides must agree on
   it byte for byte. */
typedef enum _kweHAL_COMMAND {
    kwvHAL_RELEASE_VIDEO_MEMORY = 8,
    kwvHAL_LOCK_VIDEO_MEMORY = 13,
    kwvHAL_UNLOCK_VIDEO_MEMORY = 14
} kweHAL_COMMAND;

/* Device-control code of the HAL's request records. */
#define kwvHAL_IOCTL_CODE 30000

/* Request record, 264 bytes, zero-filled before use. */
typedef struct _kwsHAL_INTERFACE {
    kweHAL_COMMAND command;
    kweHARDWARE_TYPE hardwareType;
    /* Separate from the kweSTATUS that the call itself returns. */
    kweSTATUS status;
    /* Four bytes of padding after status bring this to offset 16 where 64-bit integers are 8-byte
       aligned; an ABI that aligns them to 4 would place it at 12 and fail the check below. */
    kwtUINT64 handle;
    kwtUINT32 pid;
    union _kwuHAL_INTERFACE_UNION {
        struct _kwsHAL_RELEASE_VIDEO_MEMORY {
            kwtUINT32 node;
        } ReleaseVideoMemory;
        struct _kwsHAL_LOCK_VIDEO_MEMORY {
            kwtUINT32 node;
            kwtBOOL cacheable;
            kwtUINT32 address; /* GPU address */
            /* Converting a pointer through kwtUINTPTR keeps the upper half zero on a 32-bit
               target. */
            kwtUINT64 memory;  /* CPU pointer, widened to 64 bits */
        } LockVideoMemory;
        struct _kwsHAL_UNLOCK_VIDEO_MEMORY {
            /* 64 bits wide here, but 32 in the release and lock requests, so a node must be
               written through the member that matches the command. */
            kwtUINT64 node;
            kweSURF_TYPE type;
            kwtBOOL asynchroneous;
        } UnlockVideoMemory;
        /* Fixes the union at 232 bytes, for 32 + 232 = 264 in all; the largest named member needs
           only 24. */
        kwtUINT8 raw[232];
    } u;
} kwsHAL_INTERFACE;

KW_LAYOUT_CHECK(sizeof(kwsHAL_INTERFACE) == 264, "kwsHAL_INTERFACE is 264 bytes");
KW_LAYOUT_CHECK(offsetof(kwsHAL_INTERFACE, command) == 0, "command at 0");
KW_LAYOUT_CHECK(offsetof(kwsHAL_INTERFACE, hardwareType) == 4, "hardwareType at 4");
KW_LAYOUT_CHECK(offsetof(kwsHAL_INTERFACE, status) == 8, "status at 8");
KW_LAYOUT_CHECK(offsetof(kwsHAL_INTERFACE, handle) == 16, "handle at 16");
KW_LAYOUT_CHECK(offsetof(kwsHAL_INTERFACE, pid) == 24, "pid at 24");
KW_LAYOUT_CHECK(offsetof(kwsHAL_INTERFACE, u) == 32, "u at 32");
KW_LAYOUT_CHECK(sizeof(((kwsHAL_INTERFACE *)0)->u) == 232, "u is 232 bytes");
KW_LAYOUT_CHECK(offsetof(kwsHAL_INTERFACE, u.ReleaseVideoMemory.node) == 32 + 0,
                "ReleaseVideoMemory.node at u+0");
KW_LAYOUT_CHECK(offsetof(kwsHAL_INTERFACE, u.LockVideoMemory.node) == 32 + 0,
                "LockVideoMemory.node at u+0");
KW_LAYOUT_CHECK(offsetof(kwsHAL_INTERFACE, u.LockVideoMemory.cacheable) == 32 + 4,
                "LockVideoMemory.cacheable at u+4");
KW_LAYOUT_CHECK(offsetof(kwsHAL_INTERFACE, u.LockVideoMemory.address) == 32 + 8,
                "LockVideoMemory.address at u+8");
/* address ends at 8 + 4 = 12, and 8-byte alignment moves memory on to 16. */
KW_LAYOUT_CHECK(offsetof(kwsHAL_INTERFACE, u.LockVideoMemory.memory) == 32 + 16,
                "LockVideoMemory.memory at u+16");
KW_LAYOUT_CHECK(sizeof(((kwsHAL_INTERFACE *)0)->u.LockVideoMemory.memory) == 8,
                "LockVideoMemory.memory is 64 bits");
KW_LAYOUT_CHECK(offsetof(kwsHAL_INTERFACE, u.UnlockVideoMemory.node) == 32 + 0,
                "UnlockVideoMemory.node at u+0");
KW_LAYOUT_CHECK(sizeof(((kwsHAL_INTERFACE *)0)->u.UnlockVideoMemory.node) == 8,
                "UnlockVideoMemory.node is 64 bits");
KW_LAYOUT_CHECK(offsetof(kwsHAL_INTERFACE, u.UnlockVideoMemory.type) == 32 + 8,
                "UnlockVideoMemory.type at u+8");
KW_LAYOUT_CHECK(offsetof(kwsHAL_INTERFACE, u.UnlockVideoMemory.asynchroneous) == 32 + 12,
                "UnlockVideoMemory.asynchroneous at u+12");

KW_EXTERN_C_BEGIN

/* Requests and events. */
kweSTATUS kwoHAL_Call(kwoHAL Hal, kwsHAL_INTERFACE *Interface);
kweSTATUS kwoOS_DeviceControl(kwoOS Os, kwtUINT32 IoCtlCode, kwtPOINTER InputBuffer,
                              kwtSIZE_T InputBufferSize, kwtPOINTER OutputBuffer,
                              kwtSIZE_T OutputBufferSize);
kweSTATUS kwoHAL_ScheduleEvent(kwoHAL Hal, kwsHAL_INTERFACE *Interface);
/* Until this runs, the destination of a queued resolve can't be counted on to hold the new pixels. */
kweSTATUS kwoHAL_Commit(kwoHAL Hal, kwtBOOL Stall);

/* Video memory and the GPU. */
kweSTATUS kwoHAL_ImportVideoMemory(kwtUINT32 Name, kwtUINT32 *Node);
kweSTATUS kwoHAL_GetHardwareType(kwoHAL Hal, kweHARDWARE_TYPE *Type);
kweSTATUS kwoOS_GetBaseAddress(kwoOS Os, kwtUINT32 *BaseAddress);

/* Wrapper surfaces over memory the caller owns. */
kweSTATUS kwoSURF_ConstructWrapper(kwoHAL Hal, kwoSURF *Surface);
/* The memory remains the caller's and must outlive the wrapper and the copies queued on it.
   Physical is 32 bits, while halDISPLAY_INFO.physical is an unsigned long, so a 64-bit value would
   be cut. */
kweSTATUS kwoSURF_SetBuffer(kwoSURF Surface, kweSURF_TYPE Type, kweSURF_FORMAT Format,
                            kwtUINT Stride, kwtPOINTER Logical, kwtUINT32 Physical);
kweSTATUS kwoSURF_SetWindow(kwoSURF Surface, kwtUINT X, kwtUINT Y, kwtUINT Width,
                            kwtUINT Height);
kweSTATUS kwoSURF_SetOrientation(kwoSURF Surface, kweORIENTATION Orientation);
/* Takes the handle by value, so the caller's variable still holds the old pointer afterwards. */
kweSTATUS kwoSURF_Destroy(kwoSURF Surface);
kweSTATUS kwoSURF_GetAlignedSize(kwoSURF Surface, kwtUINT *Width, kwtUINT *Height,
                                 kwtINT *Stride);
kweSTATUS kwoSURF_GetFormat(kwoSURF Surface, kweSURF_TYPE *Type, kweSURF_FORMAT *Format);

/* GPU copies, queued until the next commit. */
kweSTATUS kwoSURF_Resolve(kwoSURF Source, kwoSURF Destination);
/* RectSize is an extent, not a far corner: 320 by 240 pixels is {320, 240} whatever the origins.
   The signature must stay equal to kwtRESOLVE_RECT in kw_os.h. */
kweSTATUS kwoSURF_ResolveRect(kwoSURF Source, kwoSURF Destination, const kwsPOINT *SourceOrigin,
                              const kwsPOINT *DestOrigin, const kwsPOINT *RectSize);

/* Shared libraries. */
kweSTATUS kwoOS_LoadLibrary(kwoOS Os, kwtCONST_STRING Library, kwtHANDLE *Handle);
kweSTATUS kwoOS_FreeLibrary(kwoOS Os, kwtHANDLE Handle);

KW_EXTERN_C_END

#endif /* KW_HAL_H */
