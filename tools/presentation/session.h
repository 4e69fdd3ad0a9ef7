// One window surface of the EGL library on the emulated platform: brought up
// and torn down through the backend's exported operations in the order the
// EGL library calls them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "emu_xserver.h"
#include "kw_os.h"
#include "paths.h"
#include "rect.h"

namespace demo {

class Session {
public:
    // Display, DRI connection, window (shown and, for a covered path, partly
    // covered), context, drawable, the GPU's render target and resolve
    // target of the window's size, and the binding.  Under a window manager
    // the windows are bound once it has framed them (the full-screen one
    // asks it for full screen).  Throws std::runtime_error naming the
    // operation that failed, with whatever was made already torn down.
    Session(emux::XServer &server, const PathInfo &path, unsigned width, unsigned height, bool managed = false);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Tears down in the EGL library's order: drawable, context, DRI
    // connection, window, display.  Returns a message per step that failed.
    std::vector<std::string> Close();

    // The parts of the window the screen shows (the window minus the cover,
    // within the screen), in screen coordinates.
    std::vector<Rect> Visible() const;

    Display *dpy = nullptr;
    kwtPOINTER local = nullptr;   // the backend's display record
    Window window = 0;
    Rect geometry;                // of the window, on the screen
    std::optional<Rect> cover;    // of the covering window, its frame included
    kwoSURF renderTarget = nullptr;
    kwoSURF resolveTarget = nullptr;
    kwtPOINTER resolveBits = nullptr;

private:
    void Open(const PathInfo &path, unsigned width, unsigned height);
    void Cover();

    bool managed_;

    emux::XServer &server_;
    Window coverWindow_ = 0;
    bool contextMade_ = false, drawableMade_ = false;
    int eglContext_ = 0;  // its address is the context's key, as the EGL library's own record would be
};

// The size the backend gives a window of `width` x `height` centred on the
// default screen of the display the demo uses (kwoOS_CreateWindow, then
// kwoOS_GetWindowInfo on it).  Throws std::runtime_error when a call fails.
Rect WindowSizeFor(unsigned width, unsigned height);

// X errors that reached the demo's connections since the last call.
std::vector<std::string> TakeXErrors();
void InstallXErrorHandler();

}  // namespace demo
