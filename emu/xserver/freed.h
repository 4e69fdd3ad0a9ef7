// An XCB reply (or anything the C allocator gave), freed when it goes;
// brace-initialised from the pointer and never copied.
#pragma once

#include <cstdlib>

namespace emux {

template <class T>
struct Freed {
    T *p;
    ~Freed() { std::free(p); }
    T *operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};
}  // namespace emux
