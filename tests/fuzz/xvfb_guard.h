// The fuzzer's process ends in many ways: exit() at the end of its time,
// which runs the emulated X server's destructor, but also _Exit() or a
// signal after a crash, a timeout or an interrupt, which run nothing.  A
// guard process outlives it: when the fuzzer's end of a pipe closes, however
// it closed, the guard stops the Xvfb the emulated X server started and
// removes its screen directory, so that neither is left behind.
#pragma once

namespace fuzzguard {

// Forks the guard.  Call it first, while this process has one thread.
void Start();

// Hands this process's Xvfb children to the guard.  Call it once the
// emulated X server is up.
void WatchXvfbChildren();

}  // namespace fuzzguard
