// Lock, unlock and release of video-memory nodes through the HAL's request
// record.  Each helper builds one zero-filled record and passes the default
// (null) HAL object.
#include <cstdint>

#include "kw_hal_user_dri.h"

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
    kwsHAL_INTERFACE iface{};
    iface.command = kwvHAL_UNLOCK_VIDEO_MEMORY;
    iface.u.UnlockVideoMemory.node = Node;
    iface.u.UnlockVideoMemory.type = kwvSURF_BITMAP;
    iface.u.UnlockVideoMemory.asynchroneous = kwvTRUE;
    if (kwmIS_ERROR(kwoOS_DeviceControl(nullptr, kwvHAL_IOCTL_CODE, &iface, sizeof iface, &iface,
                                        sizeof iface)) ||
        kwmIS_ERROR(iface.status))
        return;
    // Still pending: the unlock may only take effect once the GPU has passed
    // the work queued so far.
    if (iface.u.UnlockVideoMemory.asynchroneous) {
        iface.u.UnlockVideoMemory.asynchroneous = kwvFALSE;
        kwoHAL_ScheduleEvent(nullptr, &iface);
    }
}

void _FreeVideoNode(kwtUINT32 Node) {
    kwsHAL_INTERFACE iface{};
    iface.command = kwvHAL_RELEASE_VIDEO_MEMORY;
    iface.u.ReleaseVideoMemory.node = Node;
    kwoHAL_Call(nullptr, &iface);
}

kweSTATUS LockVideoNodeRetrying(kwtUINT32 Node, kwtUINT32 *Address, kwtPOINTER *Memory) {
    kweSTATUS status = _LockVideoNode(Node, Address, Memory);
    if (status != kwvSTATUS_MEMORY_LOCKED) return status;
    _UnlockVideoNode(Node);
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
