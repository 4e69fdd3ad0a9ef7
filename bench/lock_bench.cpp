// The hardware lock taken and given back by a context that held it last:
// one compare-and-swap each way, no call into the kernel.
#include <benchmark/benchmark.h>
#include <xf86drm.h>

#include "emu_drm.h"
#include "kw_hal_user_dri.h"
#include "orb_emu.h"

namespace {

void HardwareLockFastPath(benchmark::State &state) {
    emudrm::Reset();
    emudrm::SetBusId("PCI:1:0:0");
    auto *area = static_cast<drm_sarea_t *>(emudrm::CreateSharedArea(0x00e00000u));
    __DRIcontextPriv context{};
    context.fd = drmOpen(nullptr, "PCI:1:0:0");
    context.hHWContext = 5;
    context.hwLock = &area->lock;
    _driLock(&context);  // the first lock goes through the kernel
    _driUnlock(&context);
    const auto kernelBefore = emudrm::Calls().getLock + emudrm::Calls().unlock;
    for (auto _ : state) {
        _driLock(&context);
        _driUnlock(&context);
    }
    const auto kernel = emudrm::Calls().getLock + emudrm::Calls().unlock - kernelBefore;
    state.counters["kernel calls/iter"] = benchmark::Counter(double(kernel), benchmark::Counter::kAvgIterations);
    emudrm::Reset();
}
BENCHMARK(HardwareLockFastPath);

void DrawableLock(benchmark::State &state) {
    drm_hw_lock_t lock{};
    for (auto _ : state) {
        _driSpinLock(&lock, 1);
        _driSpinUnlock(&lock, 1);
    }
}
BENCHMARK(DrawableLock);

}  // namespace
