// liborb_drm_faults.so: preloaded into a program of the emulated platform,
// it makes the next call of one step of the emulated DRM device fail in
// that program's process, where the device keeps its faults:
//   ORB_TEST_DRM_FAULT=drm-open|get-magic|map-framebuffer|map-shared-area
#include <cstdlib>
#include <cstring>

#include "emu_drm.h"

namespace {

__attribute__((constructor)) void InjectFault() {
    const char *step = std::getenv("ORB_TEST_DRM_FAULT");
    if (!step) return;
    struct Named {
        const char *name;
        emudrm::Step step;
    } const steps[] = {{"drm-open", emudrm::Step::Open},
                       {"get-magic", emudrm::Step::Magic},
                       {"map-framebuffer", emudrm::Step::MapOther},
                       {"map-shared-area", emudrm::Step::MapSharedArea}};
    for (const Named &n : steps)
        if (std::strcmp(step, n.name) == 0) emudrm::FailNext(n.step);
}

}  // namespace
