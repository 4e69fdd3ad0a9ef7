// Stopping cleanly on Ctrl-C: the signal is noted instead of ending the
// program at once, so that it can end what it started, say what it did so
// far and exit as a program the signal stopped, with 128 + the signal.
#pragma once

#include <initializer_list>

namespace cli {

// Notes `signals` from now on, in a handler: one already installed for
// them (the backend's, say) still runs after the note.
void NoteSignals(std::initializer_list<int> signals);
// Notes `signals` from now on on a thread of their own, which waits for
// them: they stay blocked in every other thread started from now on, so
// that no system call of those threads is cut short.  Call it from the
// main thread before any other thread starts; the programs it starts
// inherit the blocked signals unless they unblock them.
void NoteSignalsOnTheirOwnThread(std::initializer_list<int> signals);
// The first noted signal, 0 while there was none.
int NotedSignal();
bool Interrupted();
// 128 + the noted signal (130 for Ctrl-C).
int InterruptedStatus();

}  // namespace cli
