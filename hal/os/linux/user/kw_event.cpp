// Input events and the termination request, polled by the EGL library, and
// the loading of the EGL library itself.
//
// The X input events of one window become halEvent records; key codes go
// through the constant key map, and a window manager's close request is a
// HAL_CLOSE.  SIGINT and SIGQUIT, caught while an EGL library is loaded, no
// longer end the process: the handler only raises a flag, which
// kwoOS_GetEvent reports as one HAL_CLOSE after the window's events.
#include <atomic>
#include <csignal>
#include <iterator>
#include <mutex>

#include "kw_hal_user_dri.h"

#define NO_KEY {HAL_UNKNOWN, HAL_UNKNOWN}
#define KEY(name) {HAL_##name, HAL_UNKNOWN}

// Eight key codes a line, the first one in the comment.  Up to F12 a key's
// code is its set-1 scan code plus 8.
const halKeyMap keys[kwvKEY_MAP_ROWS] = {
    /*   0 */ NO_KEY, NO_KEY, NO_KEY, NO_KEY, NO_KEY, NO_KEY, NO_KEY, NO_KEY,
    /*   8 */ NO_KEY, KEY(ESCAPE), KEY(1), KEY(2), KEY(3), KEY(4), KEY(5), KEY(6),
    /*  16 */ KEY(7), KEY(8), KEY(9), KEY(0), KEY(HYPHEN), KEY(EQUAL), KEY(BACKSPACE), KEY(TAB),
    /*  24 */ KEY(Q), KEY(W), KEY(E), KEY(R), KEY(T), KEY(Y), KEY(U), KEY(I),
    /*  32 */ KEY(O), KEY(P), KEY(LBRACKET), KEY(RBRACKET), KEY(ENTER), KEY(LCTRL), KEY(A), KEY(S),
    /*  40 */ KEY(D), KEY(F), KEY(G), KEY(H), KEY(J), KEY(K), KEY(L), KEY(SEMICOLON),
    /*  48 */ KEY(SINGLEQUOTE), KEY(BACKQUOTE), KEY(LSHIFT), KEY(BACKSLASH), KEY(Z), KEY(X), KEY(C), KEY(V),
    /*  56 */ KEY(B), KEY(N), KEY(M), KEY(COMMA), KEY(PERIOD), KEY(SLASH), KEY(RSHIFT), KEY(PAD_ASTERISK),
    /*  64 */ KEY(LALT), KEY(SPACE), KEY(CAPSLOCK), KEY(F1), KEY(F2), KEY(F3), KEY(F4), KEY(F5),
    /*  72 */ KEY(F6), KEY(F7), KEY(F8), KEY(F9), KEY(F10), KEY(NUMLOCK), KEY(SCROLLLOCK), KEY(PAD_7),
    /*  80 */ KEY(PAD_8), KEY(PAD_9), KEY(PAD_HYPHEN), KEY(PAD_4), KEY(PAD_5), KEY(PAD_6), KEY(PAD_PLUS), KEY(PAD_1),
    /*  88 */ KEY(PAD_2), KEY(PAD_3), KEY(PAD_0), KEY(PAD_PERIOD), NO_KEY, NO_KEY, NO_KEY, KEY(F11),
    /*  96 */ KEY(F12), KEY(HOME), KEY(UP), KEY(PGUP), KEY(LEFT), NO_KEY, KEY(RIGHT), KEY(END),
    /* 104 */ KEY(DOWN), KEY(PGDN), KEY(INSERT), KEY(DELETE), KEY(PAD_ENTER), KEY(RCTRL), KEY(BREAK), KEY(PRNTSCRN),
    /* 112 */ KEY(PAD_SLASH), KEY(RALT), NO_KEY, KEY(LWINDOW), KEY(RWINDOW), KEY(MENU), NO_KEY, NO_KEY,
    /* 120 */ NO_KEY, NO_KEY, NO_KEY, NO_KEY, NO_KEY, NO_KEY, NO_KEY, NO_KEY,
};

#undef NO_KEY
#undef KEY

halKeys KeyOfCode(unsigned int KeyCode) {
    return KeyCode < kwvKEY_MAP_ROWS ? keys[KeyCode].normal : HAL_UNKNOWN;
}

namespace {

// The termination request: set by the signal handler on whichever thread
// takes the signal, read and cleared by kwoOS_GetEvent.  Only a lock-free
// atomic may be touched from a handler.
std::atomic<int> _terminate{0};
static_assert(std::atomic<int>::is_always_lock_free, "the termination flag is written by a signal handler");

// The character of a key in the printable range, 0 for every other key.
char CharacterOfKey(halKeys key) {
    return key >= 32 && key <= 127 ? char(key) : char(0);
}

// Handler of SIGINT and SIGQUIT.  Async-signal-safe work only: one atomic
// store.  It stays installed (no SA_RESETHAND), so it never installs itself
// again, which could undo the program's handlers given back meanwhile.
void tukSignalHandler(int) { _terminate.store(1); }

// The handlers the program had for SIGINT and SIGQUIT before the library's
// took over, given back once no EGL library loaded through
// kwoOS_LoadEGLLibrary is left (nor a load under way).
constexpr int kCaught[] = {SIGINT, SIGQUIT};
std::mutex terminationMutex;
int terminationHolders = 0;  // loads under way or done, not yet freed
struct sigaction previousHandlers[std::size(kCaught)];

bool IsOurs(const struct sigaction &action) {
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == tukSignalHandler;
}

// Installs the handler over whatever is there, the program's handler or an
// inherited "ignore", and keeps that to give it back.
void CatchTermination() {
    struct sigaction ours {};
    ours.sa_handler = tukSignalHandler;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESTART;  // as signal() installs a handler
    std::lock_guard<std::mutex> lock(terminationMutex);
    ++terminationHolders;
    for (std::size_t i = 0; i < std::size(kCaught); ++i) {
        struct sigaction before {};
        if (sigaction(kCaught[i], &ours, &before) == 0 && !IsOurs(before)) previousHandlers[i] = before;
    }
}

// One holder less; the last one gives the program's handlers back, unless
// the program has put others in place of the library's since.
void ReleaseTermination() {
    std::lock_guard<std::mutex> lock(terminationMutex);
    if (terminationHolders == 0 || --terminationHolders > 0) return;
    for (std::size_t i = 0; i < std::size(kCaught); ++i) {
        struct sigaction now {};
        if (sigaction(kCaught[i], nullptr, &now) == 0 && IsOurs(now))
            sigaction(kCaught[i], &previousHandlers[i], nullptr);
    }
}

// Whether `event` is a core event of `window`.  Extension events keep their
// own layouts, so they are never taken, whatever their third word holds.
Bool OfWindow(Display *, XEvent *event, XPointer window) {
    return event->type >= KeyPress && event->type < GenericEvent &&
           event->xany.window == *reinterpret_cast<const Window *>(window);
}

// A window manager's request to close the window (ICCCM WM_DELETE_WINDOW).
// The two atoms exist once such a message was sent, and Xlib keeps them
// after the first look-up: a round trip only for the first message.
bool IsDeleteRequest(Display *dpy, const XClientMessageEvent &message) {
    if (message.format != 32) return false;
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", True);
    const Atom deleteWindow = XInternAtom(dpy, "WM_DELETE_WINDOW", True);
    return protocols != None && deleteWindow != None && message.message_type == protocols &&
           Atom(message.data.l[0]) == deleteWindow;
}

// The driver's event for an event of the window; false for every one it does
// not translate (unknown keys, button presses, everything else).
bool Translate(Display *dpy, const XEvent &event, halEvent *out) {
    switch (event.type) {
    case KeyPress:
    case KeyRelease: {
        const halKeys key = KeyOfCode(event.xkey.keycode);
        if (key == HAL_UNKNOWN) return false;
        out->type = HAL_KEYBOARD;
        out->data.keyboard.scancode = key;
        out->data.keyboard.key = CharacterOfKey(key);
        out->data.keyboard.pressed = event.type == KeyPress ? 1 : 0;
        return true;
    }
    case ButtonRelease:
        // The state is the one before the release: the released button
        // reads as held.  The fields keep the mask bits themselves.
        out->type = HAL_BUTTON;
        out->data.button.left = int(event.xbutton.state & Button1Mask);
        out->data.button.middle = int(event.xbutton.state & Button2Mask);
        out->data.button.right = int(event.xbutton.state & Button3Mask);
        out->data.button.x = event.xbutton.x;
        out->data.button.y = event.xbutton.y;
        return true;
    case MotionNotify:
        out->type = HAL_POINTER;
        out->data.pointer.x = event.xmotion.x;
        out->data.pointer.y = event.xmotion.y;
        return true;
    case ClientMessage:
        if (!IsDeleteRequest(dpy, event.xclient)) return false;
        out->type = HAL_CLOSE;
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" {

KW_EXPORT kweSTATUS kwoOS_GetEvent(HALNativeDisplayType Display, HALNativeWindowType Window, halEvent *Event) {
    if (!Event || !Window || !Display) return kwvSTATUS_INVALID_ARGUMENT;

    // Each check looks for the window's next event and takes it with the
    // display locked throughout, reading only what the connection already
    // has: no other thread takes it in between, and nothing waits.  Events
    // of other windows stay queued for the application.
    ::Window window = Window;
    XEvent event;
    while (XCheckIfEvent(Display, &event, OfWindow, reinterpret_cast<XPointer>(&window)))
        if (Translate(Display, event, Event)) return kwvSTATUS_OK;

    // A termination request is reported once the window's events are
    // drained; a burst of signals before this point yields one close.
    if (_terminate.exchange(0)) {
        Event->type = HAL_CLOSE;
        return kwvSTATUS_OK;
    }
    return kwvSTATUS_NOT_FOUND;
}

KW_EXPORT kweSTATUS kwoOS_LoadEGLLibrary(kwtHANDLE *Handle) {
    // Nowhere to put the library: nothing is prepared or loaded.
    if (!Handle) return kwvSTATUS_INVALID_ARGUMENT;
    XInitThreads();
    CatchTermination();
    // The loader runs without the lock: the library's constructors may call
    // back into this one.
    const kweSTATUS status = kwoOS_LoadLibrary(nullptr, "libEGL.so", Handle);
    if (kwmIS_ERROR(status)) ReleaseTermination();  // nothing loaded will be freed
    return status;
}

KW_EXPORT kweSTATUS kwoOS_FreeEGLLibrary(kwtHANDLE Handle) {
    // Never hand the loader a null library.
    if (!Handle) return kwvSTATUS_INVALID_ARGUMENT;
    const kweSTATUS status = kwoOS_FreeLibrary(nullptr, Handle);
    if (kwmIS_SUCCESS(status)) ReleaseTermination();
    return status;
}

KW_EXPORT kweSTATUS kwoOS_GetImage(HALNativeWindowType, kwtINT, kwtINT, kwtINT, kwtINT, kwtINT *, kwtPOINTER *) {
    return kwvSTATUS_NOT_SUPPORTED;
}

KW_EXPORT kweSTATUS kwoOS_CreateClientBuffer(kwtINT, kwtINT, kwtINT, kwtINT, kwtPOINTER *) {
    return kwvSTATUS_NOT_SUPPORTED;
}

KW_EXPORT kweSTATUS kwoOS_GetClientBufferInfo(kwtPOINTER, kwtINT *, kwtINT *, kwtINT *, kwtPOINTER *) {
    return kwvSTATUS_NOT_SUPPORTED;
}

KW_EXPORT kweSTATUS kwoOS_DestroyClientBuffer(kwtPOINTER) {
    return kwvSTATUS_NOT_SUPPORTED;
}

}  // extern "C"
