// The HAL's system services: hardware type, GPU base address and shared
// library loading.
#include <dlfcn.h>

#include "hal_state.h"

using namespace orbemu;

extern "C" {

ORBEMU_API kweSTATUS kwoHAL_GetHardwareType(kwoHAL, kweHARDWARE_TYPE *Type) {
    Locked st;
    // Enter comes before the argument check, so a call with a null `Type` is counted too, and an
    // injected failure wins over kwvSTATUS_INVALID_ARGUMENT.
    if (auto f = Enter(st.s, Op::GetHardwareType)) return *f;
    if (!Type) return kwvSTATUS_INVALID_ARGUMENT;
    *Type = st->settings.hardwareType;
    return kwvSTATUS_OK;
}

ORBEMU_API kweSTATUS kwoOS_GetBaseAddress(kwoOS, kwtUINT32 *BaseAddress) {
    Locked st;
    if (auto f = Enter(st.s, Op::GetBaseAddress)) return *f;
    if (!BaseAddress) return kwvSTATUS_INVALID_ARGUMENT;
    *BaseAddress = st->settings.baseAddress;
    return kwvSTATUS_OK;
}

ORBEMU_API kweSTATUS kwoOS_LoadLibrary(kwoOS, kwtCONST_STRING Library, kwtHANDLE *Handle) {
    {
        Locked st;
        if (auto f = Enter(st.s, Op::LoadLibrary)) return *f;
    }
    if (!Library || !Handle) return kwvSTATUS_INVALID_ARGUMENT;
    void *h = dlopen(Library, RTLD_NOW | RTLD_LOCAL);  // outside the lock: constructors may call us
    // With RTLD_NOW a library with unresolved symbols fails here as well, and gets the same status
    // as a missing one; `*Handle` is then left untouched.
    if (!h) return kwvSTATUS_NOT_FOUND;
    *Handle = h;
    return kwvSTATUS_OK;
}

ORBEMU_API kweSTATUS kwoOS_FreeLibrary(kwoOS, kwtHANDLE Handle) {
    {
        Locked st;
        if (auto f = Enter(st.s, Op::FreeLibrary)) return *f;
    }
    if (!Handle) return kwvSTATUS_INVALID_ARGUMENT;
    // Called after the lock is released, as with dlopen: the last dlclose of a library may run its
    // destructors, which could call back into the HAL.
    return dlclose(Handle) == 0 ? kwvSTATUS_OK : kwvSTATUS_INVALID_OBJECT;
}

}  // extern "C"
