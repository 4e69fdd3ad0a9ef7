// An attribute list that ends where readable memory ends: the page after
// its EGL_NONE is mapped without access, so that a library reading past
// the list faults at once, in any build, instead of reading on at random.
#pragma once

#include <EGL/egl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace eglchecks {

class GuardedList {
public:
    // `attributes` without its EGL_NONE, which is added.
    explicit GuardedList(const std::vector<EGLint> &attributes) : page_(std::size_t(sysconf(_SC_PAGESIZE))) {
        const std::size_t bytes = (attributes.size() + 1) * sizeof(EGLint);
        if (bytes > page_) Abort("an attribute list longer than a page");
        void *mapped = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED || mprotect(static_cast<char *>(mapped) + page_, page_, PROT_NONE) != 0)
            Abort("no guarded page");
        mapped_ = mapped;
        list_ = reinterpret_cast<EGLint *>(static_cast<char *>(mapped) + page_ - bytes);
        std::copy(attributes.begin(), attributes.end(), list_);
        list_[attributes.size()] = EGL_NONE;
    }
    ~GuardedList() { munmap(mapped_, 2 * page_); }
    GuardedList(const GuardedList &) = delete;
    GuardedList &operator=(const GuardedList &) = delete;

    const EGLint *data() const { return list_; }

private:
    [[noreturn]] static void Abort(const char *why) {
        std::printf("FAILED: %s\n", why);
        std::exit(1);
    }

    std::size_t page_;
    void *mapped_ = nullptr;
    EGLint *list_ = nullptr;
};

}  // namespace eglchecks
