/*
 * Keeps the process's displays and finds records by handle. A handle is its record's address and
 * is only compared with those listed, so an unknown one yields null without being dereferenced. A
 * destroyed surface or context stays listed while current, until FreeIfDone releases it. The
 * registry's lock covers the list of displays, not the lists inside each.
 */
#include "records.h"

#include <algorithm>

#include "lifecycle.h"

namespace emuegl {
namespace {

std::mutex registryLock;
std::list<std::unique_ptr<Display>> &Registry() {
    static auto *displays = new std::list<std::unique_ptr<Display>>;  // never freed: displays live as long as the process
    return *displays;
}

template <class Record>
void Erase(Display &d, std::list<std::unique_ptr<Record>> &records, void (*release)(Display &, Record &)) {
    for (auto it = records.begin(); it != records.end();) {
        if ((*it)->destroyed && !(*it)->current) {
            // The record is released while still listed, as erasing it frees it.
            release(d, **it);
            it = records.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

Display *DisplayFor(::Display *native) {
    std::lock_guard guard(registryLock);
    // A closed display is skipped, so its native pointer seen again gets a new record; null finds
    // the default display, closed or not.
    for (auto &d : Registry())
        if (native ? d->native == native && !d->closed : d->defaultDisplay) return d.get();
    auto d = std::make_unique<Display>();
    d->native = native;
    d->defaultDisplay = native == nullptr;
    Registry().push_back(std::move(d));
    return Registry().back().get();
}

Display *FindDisplay(EGLDisplay handle) {
    std::lock_guard guard(registryLock);
    for (auto &d : Registry())
        if (d.get() == handle) return d.get();
    return nullptr;
}

Display *OpenDisplayFor(::Display *native) {
    std::lock_guard guard(registryLock);
    for (auto &d : Registry())
        if (d->native == native && !d->closed && !d->defaultDisplay) return d.get();
    return nullptr;
}

Surface *FindSurface(Display &d, EGLSurface handle) {
    for (auto &s : d.surfaces)
        if (s.get() == handle && !s->destroyed) return s.get();
    return nullptr;
}

Context *FindContext(Display &d, EGLContext handle) {
    for (auto &c : d.contexts)
        if (c.get() == handle && !c->destroyed) return c.get();
    return nullptr;
}

const Config *FindConfig(const Display &d, EGLConfig handle) {
    for (auto &c : d.configs)
        if (c.get() == handle) return c.get();
    return nullptr;
}

void FreeIfDone(Display &d) {
    Erase(d, d.surfaces, ReleaseSurface);
    Erase(d, d.contexts, ReleaseContext);
    // A surface still current keeps the backend running even when the display is no longer
    // initialised; a call after it is unbound can stop it.
    if (!d.initialised && d.surfaces.empty() && d.contexts.empty()) StopBackend(d);
}

Current &ThisThread() {
    thread_local Current current;
    return current;
}

}  // namespace emuegl
