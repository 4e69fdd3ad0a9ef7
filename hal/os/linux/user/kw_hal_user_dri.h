/* Internal declarations of the X11 window-system backend: the records shared
 * by its subsystems and the steps one subsystem offers another.  Nothing here
 * is exported. */
#ifndef KW_HAL_USER_DRI_H
#define KW_HAL_USER_DRI_H

#include "kw_hal.h"

/* ---- video-memory nodes (kw_video_node.cpp) ----
 * A node is the HAL's handle of video memory the X server's driver or this
 * library allocated. */

/* Lock `Node`; on success (status not negative) write its GPU address and CPU
 * pointer, otherwise leave both untouched.  kwvSTATUS_MEMORY_LOCKED means the
 * node is already locked: callers unlock it and lock it again. */
kweSTATUS _LockVideoNode(kwtUINT32 Node, kwtUINT32 *Address, kwtPOINTER *Memory);

/* Unlock `Node` as a bitmap; an unlock the HAL can only finish once the GPU
 * is done is completed through a scheduled event.  Best effort. */
void _UnlockVideoNode(kwtUINT32 Node);

/* Drop this process's reference to `Node`.  Best effort. */
void _FreeVideoNode(kwtUINT32 Node);

#endif /* KW_HAL_USER_DRI_H */
