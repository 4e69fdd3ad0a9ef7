// Two system calls no program makes otherwise, around the frames whose
// system calls are counted: the strace trace of the presenting thread is
// read between them.
#pragma once

#include <unistd.h>

namespace bench {

inline constexpr const char *kFramesBegin = "/orb-bench/frames-begin";
inline constexpr const char *kFramesEnd = "/orb-bench/frames-end";

inline void MarkFramesBegin() { (void)access(kFramesBegin, F_OK); }
inline void MarkFramesEnd() { (void)access(kFramesEnd, F_OK); }

}  // namespace bench
