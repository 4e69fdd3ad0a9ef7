// --present N: a window of the library's, N frames through kwoOS_SwapBuffers
// and N through the generic swap, the route each took as the library's log
// names it, and each last frame looked for on the screen.
#pragma once

#include <X11/Xlib.h>

#include "library.h"
#include "library_log.h"

namespace orbinfo {

struct PresentOptions {
    int frames = 0;
    int width = 256, height = 192;  // centred on the screen
    bool fullScreen = false;        // the screen's size instead
};

// X errors end no step, as Xlib's default handler would end the program:
// they are counted, and the call that met one fails and says so.
void CountXErrors();

// 0 when every frame was presented and (where it can be looked at) shows on
// the screen; otherwise the exit status of the step that failed.
int Present(const Backend &backend, LibraryLog &log, Display *dpy, kwtPOINTER local, const PresentOptions &options);

}  // namespace orbinfo
