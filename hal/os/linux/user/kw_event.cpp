// Input events and the termination request, polled by the EGL library, and
// the loading of the EGL library itself.
//
// X input events of the connection become halEvent records; key codes go
// through the constant key map.  SIGINT and SIGQUIT, once caught, no longer
// end the process: the handler only raises a flag, which kwoOS_GetEvent
// reports as one HAL_CLOSE after the queue has been drained.
#include <atomic>
#include <cerrno>
#include <csignal>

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

}  // namespace

extern "C" {

// Handler of SIGINT and SIGQUIT.  Async-signal-safe work only: signal() and
// one atomic store; errno is kept for the interrupted code.
static void tukSignalHandler(int) {
    const int savedErrno = errno;
    signal(SIGINT, tukSignalHandler);
    signal(SIGQUIT, tukSignalHandler);
    _terminate.store(1);
    errno = savedErrno;
}

KW_EXPORT kweSTATUS kwoOS_GetEvent(HALNativeDisplayType Display, HALNativeWindowType Window, halEvent *Event) {
    if (!Event || !Window || !Display) return kwvSTATUS_INVALID_ARGUMENT;

    // XPending reads what the connection has without waiting, so the loop
    // ends as soon as the queue is empty.  Every window's events are taken.
    while (XPending(Display) > 0) {
        XEvent event;
        XNextEvent(Display, &event);
        switch (event.type) {
        case KeyPress:
        case KeyRelease: {
            const halKeys key = KeyOfCode(event.xkey.keycode);
            if (key == HAL_UNKNOWN) break;
            Event->type = HAL_KEYBOARD;
            Event->data.keyboard.scancode = key;
            Event->data.keyboard.key = CharacterOfKey(key);
            Event->data.keyboard.pressed = event.type == KeyPress ? 1 : 0;
            return kwvSTATUS_OK;
        }
        case ButtonRelease:
            // The state is the one before the release: the released button
            // reads as held.  The fields keep the mask bits themselves.
            Event->type = HAL_BUTTON;
            Event->data.button.left = int(event.xbutton.state & Button1Mask);
            Event->data.button.middle = int(event.xbutton.state & Button2Mask);
            Event->data.button.right = int(event.xbutton.state & Button3Mask);
            Event->data.button.x = event.xbutton.x;
            Event->data.button.y = event.xbutton.y;
            return kwvSTATUS_OK;
        case MotionNotify:
            Event->type = HAL_POINTER;
            Event->data.pointer.x = event.xmotion.x;
            Event->data.pointer.y = event.xmotion.y;
            return kwvSTATUS_OK;
        default:  // ButtonPress and everything that is not input
            break;
        }
    }

    // A termination request is reported once the queue is drained; a burst
    // of signals before this point yields one close.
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
    signal(SIGINT, tukSignalHandler);
    signal(SIGQUIT, tukSignalHandler);
    return kwoOS_LoadLibrary(nullptr, "libEGL.so", Handle);
}

KW_EXPORT kweSTATUS kwoOS_FreeEGLLibrary(kwtHANDLE Handle) {
    // Never hand the loader a null library.
    if (!Handle) return kwvSTATUS_INVALID_ARGUMENT;
    return kwoOS_FreeLibrary(nullptr, Handle);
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
