// Lock, unlock and release of video-memory nodes through the HAL's request
// record.  Each helper builds one zero-filled record and passes the default
// (null) HAL object.
#include <cstdint>

#include "kw_hal_user_dri.h"

namespace {

// The unlock of `node` as a bitmap; `deferrable`: the HAL may leave it
// pending until the GPU is done with the memory.
kwsHAL_INTERFACE UnlockRequest(kwtUINT32 node, bool deferrable) {
    kwsHAL_INTERFACE iface{};
    iface.command = kwvHAL_UNLOCK_VIDEO_MEMORY;
    iface.u.UnlockVideoMemory.node = node;
    iface.u.UnlockVideoMemory.type = kwvSURF_BITMAP;
    iface.u.UnlockVideoMemory.asynchroneous = deferrable ? kwvTRUE : kwvFALSE;
    return iface;
}

kwsHAL_INTERFACE ReleaseRequest(kwtUINT32 node) {
    kwsHAL_INTERFACE iface{};
    iface.command = kwvHAL_RELEASE_VIDEO_MEMORY;
    iface.u.ReleaseVideoMemory.node = node;
    return iface;
}

// Sends the unlock; true when the HAL left it pending, with the record made
// ready for the event that completes it (not asynchronous, or the event
// would be answered pending again).
bool SendUnlock(kwsHAL_INTERFACE *iface) {
    if (kwmIS_ERROR(kwoOS_DeviceControl(nullptr, kwvHAL_IOCTL_CODE, iface, sizeof *iface, iface, sizeof *iface)) ||
        kwmIS_ERROR(iface->status) || !iface->u.UnlockVideoMemory.asynchroneous)
        return false;
    iface->u.UnlockVideoMemory.asynchroneous = kwvFALSE;
    return true;
}

}  // namespace

kweSTATUS _LockVideoNode(kwtUINT32 Node, kwtUINT32 *Address, kwtPOINTER *Memory) {
    kwsHAL_INTERFACE iface{};
    iface.command = kwvHAL_LOCK_VIDEO_MEMORY;
    iface.u.LockVideoMemory.node = Node;
    iface.u.LockVideoMemory.cacheable = kwvFALSE;
    kweSTATUS status = kwoHAL_Call(nullptr, &iface);
    if (kwmIS_ERROR(status)) return status;
    *Address = iface.u.LockVideoMemory.address;
    *Memory = reinterpret_cast<kwtPOINTER>(static_cast<std::uintptr_t>(iface.u.LockVideoMemory.memory));
    return status;
}

void _UnlockVideoNode(kwtUINT32 Node) {
    kwsHAL_INTERFACE iface = UnlockRequest(Node, true);
    // Still pending: the unlock may only take effect once the GPU has passed
    // the work queued so far.
    if (SendUnlock(&iface)) kwoHAL_ScheduleEvent(nullptr, &iface);
}

void _FreeVideoNode(kwtUINT32 Node) {
    kwsHAL_INTERFACE iface = ReleaseRequest(Node);
    kwoHAL_Call(nullptr, &iface);
}

void UnlockAndFreeVideoNode(kwtUINT32 Node) {
    kwsHAL_INTERFACE unlock = UnlockRequest(Node, true);
    if (!SendUnlock(&unlock)) return _FreeVideoNode(Node);
    if (kwmIS_ERROR(kwoHAL_ScheduleEvent(nullptr, &unlock))) {
        // A HAL that will not queue the unlock gets it now rather than never.
        SendUnlock(&unlock);
        return _FreeVideoNode(Node);
    }
    // The release follows the unlock in the same queue: a handle released
    // first would leave the unlock naming nothing, and the memory locked for
    // good.  A release the HAL will not queue is not made at all: the
    // handle stays, as its unlock needs it.
    kwsHAL_INTERFACE release = ReleaseRequest(Node);
    kwoHAL_ScheduleEvent(nullptr, &release);
    // Submitted now, so that both pass with the GPU's work instead of
    // waiting for some later commit.
    kwoHAL_Commit(nullptr, kwvFALSE);
}

void UnlockVideoNodeNow(kwtUINT32 Node) {
    kwsHAL_INTERFACE unlock = UnlockRequest(Node, false);
    SendUnlock(&unlock);
}

kweSTATUS LockVideoNodeRetrying(kwtUINT32 Node, kwtUINT32 *Address, kwtPOINTER *Memory) {
    kweSTATUS status = _LockVideoNode(Node, Address, Memory);
    if (status != kwvSTATUS_MEMORY_LOCKED) return status;
    // The lock left behind is taken over at once (no work of the caller's
    // uses the memory yet): an unlock left pending would still hold the
    // node at the second lock, and, were that to fail, name the handle
    // after the caller has released it.
    UnlockVideoNodeNow(Node);
    return _LockVideoNode(Node, Address, Memory);
}

kwtBOOL PixmapFormatOfDepth(int depth, kweSURF_FORMAT *format) {
    switch (depth) {
    case 16: *format = kwvSURF_R5G6B5; return kwvTRUE;
    case 24: *format = kwvSURF_X8R8G8B8; return kwvTRUE;
    case 32: *format = kwvSURF_A8R8G8B8; return kwvTRUE;
    }
    return kwvFALSE;
}
