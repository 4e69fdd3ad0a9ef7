// Connections of the library's own to a display's X server, for what it
// asks of the server beside the program: no X error on them ever reaches
// the program, and they select no events.  Xlib's error handler belongs to
// the whole process, and to the program to choose, so it is left alone:
// each such connection suppresses its own errors through an extension's
// error hook instead.  Xlib consults that hook only for errors it reads
// while waiting for a reply, so every request without a reply made on them
// is followed by one that has a reply (or XSync) before anything else
// reads from them.
#pragma once

#include "records.h"

namespace emuegl {

// One connection for each use, so that the checker, which looks at the
// screen for seconds without the display's lock, never holds up the sizes,
// which are asked under it.
enum class OwnUse { kChecks, kSizes };

// The display's connection for `use`, opened at the first call; null when
// the server cannot be reached.
::Display *OwnConnection(const Display &d, OwnUse use);
// Closes the display's own connections.
void CloseOwnConnections(const Display &d);

}  // namespace emuegl
