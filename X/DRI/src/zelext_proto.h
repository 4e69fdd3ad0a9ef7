/* Wire format of the X driver's "zelext" extension: the four requests and two
 * replies this library uses.  Fields are in the byte order of the X
 * connection.  Every request starts with the extension's major opcode, the
 * minor opcode and the request's length in 4-byte units. */
#ifndef ORB_ZELEXT_PROTO_H
#define ORB_ZELEXT_PROTO_H

#include <X11/Xmd.h>

#include <stddef.h>

/* Only the name is fixed. The X server assigns an extension's major opcode at run time, so there
   is no constant for it here and each client has to look it up by this name. */
#define ZELEXTNAME "zelext"

/* Minor opcodes. */
#define X_ZELEXTDrawableFlush 2
#define X_ZELEXTDrawableInfo 3
#define X_ZELEXTFULLScreenInfo 4
/* These values are part of the wire protocol, so they keep the gap between 4 and 11 and can't be
   renumbered on one side alone. */
#define X_ZELEXTDrawableSetFlag 11

/* The drawable's contents changed; no reply. */
typedef struct _ZELEXTDrawableFlush {
    CARD8 reqType;
    CARD8 zelEXTReqType;
    /* Counts the whole request, header included: 12 bytes make 3 units here. */
    CARD16 length;
    CARD32 screen;
    /* CARD32 and not Xlib's Drawable, which is an unsigned long: on a 64-bit system that would
       take 8 bytes and break the 12-byte layout. */
    CARD32 drawable;
} xZELEXTDrawableFlushReq;
/* The spelling X_name, xnameReq and sz_xnameReq is what Xlib's GetReq macro pastes together from
   the bare name, so the three must be renamed together. */
#define sz_xZELEXTDrawableFlushReq 12

/* Geometry, clip rectangles and video memory of a drawable. */
typedef struct _ZELEXTDrawableInfo {
    CARD8 reqType;
    CARD8 zelEXTReqType;
    CARD16 length;
    CARD32 screen;
    /* Same layout as the flush request; the minor opcode alone tells the server which one it got.
       This one is answered, so the sender has to read a reply. */
    CARD32 drawable;
} xZELEXTDrawableInfoReq;
#define sz_xZELEXTDrawableInfoReq 12

/* Whether a full-screen drawable is covered. */
typedef struct _ZELEXTFULLScreenInfo {
    CARD8 reqType;
    CARD8 zelEXTReqType;
    CARD16 length;
    CARD32 screen;
    CARD32 drawable;
} xZELEXTFULLScreenInfoReq;
#define sz_xZELEXTFULLScreenInfoReq 12

/* Sets a flag on a drawable; no reply. */
typedef struct _ZELEXTDrawableSetFlag {
    CARD8 reqType;
    CARD8 zelEXTReqType;
    CARD16 length;
    CARD32 screen;
    CARD32 drawable;
    /* The extra word makes this request 16 bytes, a length of 4 units where the others have 3. */
    CARD32 flag;
} xZELEXTDrawableSetFlagReq;
#define sz_xZELEXTDrawableSetFlagReq 16

/* Followed by numClipRects rectangles of four CARD16 (x1, y1, x2, y2);
 * length is 3 + 2 x numClipRects. */
typedef struct {
    BYTE type; /* X_Reply */
    BYTE pad1;
    CARD16 sequenceNumber;
    /* X counts a reply's length in 4-byte units beyond its first 32 bytes. The fixed part is 44
       bytes, so 12 bytes or 3 units are always extra, and each 8-byte rectangle adds 2: two
       rectangles give 3 + 4 = 7. */
    CARD32 length;
    /* Signed, since a window can begin left of or above the screen's origin. */
    INT16 drawableX;
    INT16 drawableY;
    INT16 drawableWidth;
    INT16 drawableHeight;
    CARD32 numClipRects;
    /* relX and relY share one 4-byte word, which puts alignedWidth at offset 24 without padding. */
    INT16 relX;
    INT16 relY;
    CARD32 alignedWidth;
    CARD32 alignedHeight;
    CARD32 stride;
    CARD32 nodeName; /* exported name of the drawable's video-memory node, 0: none */
    CARD32 phyAddress;
} xZELEXTDrawableInfoReply;
/* Longer than the 32 bytes every X reply starts with: a reader must take in the 3 further units
   before the rectangles begin. */
#define sz_xZELEXTDrawableInfoReply 44

typedef struct {
    BYTE type; /* X_Reply */
    BYTE pad1;
    CARD16 sequenceNumber;
    CARD32 length; /* 0 */
    CARD32 fullscreenCovered;
    /* Unused filler up to the 32-byte minimum of an X reply: 12 bytes of fields plus five words of
       4. */
    CARD32 pad3;
    CARD32 pad4;
    CARD32 pad5;
    CARD32 pad6;
    CARD32 pad7;
} xZELEXTFULLScreenInfoReply;
#define sz_xZELEXTFULLScreenInfoReply 32

#ifdef __cplusplus
#define ZELEXT_LAYOUT(cond) static_assert(cond, #cond)
#else
/* C11 has the keyword _Static_assert, C++ has static_assert; #cond makes the failed condition
   itself the error text. */
#define ZELEXT_LAYOUT(cond) _Static_assert(cond, #cond)
#endif

/* The size check catches padding or a widened field. The offset checks catch what it can't:
   swapping screen and drawable would still give 12 bytes. */
ZELEXT_LAYOUT(sizeof(xZELEXTDrawableFlushReq) == sz_xZELEXTDrawableFlushReq);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableFlushReq, reqType) == 0);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableFlushReq, zelEXTReqType) == 1);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableFlushReq, length) == 2);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableFlushReq, screen) == 4);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableFlushReq, drawable) == 8);

ZELEXT_LAYOUT(sizeof(xZELEXTDrawableInfoReq) == sz_xZELEXTDrawableInfoReq);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReq, reqType) == 0);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReq, zelEXTReqType) == 1);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReq, length) == 2);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReq, screen) == 4);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReq, drawable) == 8);

ZELEXT_LAYOUT(sizeof(xZELEXTFULLScreenInfoReq) == sz_xZELEXTFULLScreenInfoReq);
ZELEXT_LAYOUT(offsetof(xZELEXTFULLScreenInfoReq, reqType) == 0);
ZELEXT_LAYOUT(offsetof(xZELEXTFULLScreenInfoReq, zelEXTReqType) == 1);
ZELEXT_LAYOUT(offsetof(xZELEXTFULLScreenInfoReq, length) == 2);
ZELEXT_LAYOUT(offsetof(xZELEXTFULLScreenInfoReq, screen) == 4);
ZELEXT_LAYOUT(offsetof(xZELEXTFULLScreenInfoReq, drawable) == 8);

ZELEXT_LAYOUT(sizeof(xZELEXTDrawableSetFlagReq) == sz_xZELEXTDrawableSetFlagReq);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableSetFlagReq, reqType) == 0);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableSetFlagReq, zelEXTReqType) == 1);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableSetFlagReq, length) == 2);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableSetFlagReq, screen) == 4);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableSetFlagReq, drawable) == 8);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableSetFlagReq, flag) == 12);

ZELEXT_LAYOUT(sizeof(xZELEXTDrawableInfoReply) == sz_xZELEXTDrawableInfoReply);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReply, type) == 0);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReply, pad1) == 1);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReply, sequenceNumber) == 2);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReply, length) == 4);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReply, drawableX) == 8);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReply, drawableY) == 10);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReply, drawableWidth) == 12);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReply, drawableHeight) == 14);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReply, numClipRects) == 16);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReply, relX) == 20);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReply, relY) == 22);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReply, alignedWidth) == 24);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReply, alignedHeight) == 28);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReply, stride) == 32);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReply, nodeName) == 36);
ZELEXT_LAYOUT(offsetof(xZELEXTDrawableInfoReply, phyAddress) == 40);

ZELEXT_LAYOUT(sizeof(xZELEXTFULLScreenInfoReply) == sz_xZELEXTFULLScreenInfoReply);
ZELEXT_LAYOUT(offsetof(xZELEXTFULLScreenInfoReply, type) == 0);
ZELEXT_LAYOUT(offsetof(xZELEXTFULLScreenInfoReply, pad1) == 1);
ZELEXT_LAYOUT(offsetof(xZELEXTFULLScreenInfoReply, sequenceNumber) == 2);
ZELEXT_LAYOUT(offsetof(xZELEXTFULLScreenInfoReply, length) == 4);
ZELEXT_LAYOUT(offsetof(xZELEXTFULLScreenInfoReply, fullscreenCovered) == 8);
ZELEXT_LAYOUT(offsetof(xZELEXTFULLScreenInfoReply, pad3) == 12);
/* With pad3 at 12, pad7 at 28 and a total of 32, the pads between them need no checks of their
   own. */
ZELEXT_LAYOUT(offsetof(xZELEXTFULLScreenInfoReply, pad7) == 28);

#undef ZELEXT_LAYOUT

#endif /* ORB_ZELEXT_PROTO_H */
