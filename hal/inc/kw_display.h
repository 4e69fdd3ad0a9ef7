/* Records the backend fills for the EGL library: the display description and
 * the input event with its key enumeration. */
#ifndef KW_DISPLAY_H
#define KW_DISPLAY_H

#include "kw_types.h"

/* Plain records that pass between the window-system backend and the EGL library by address: one
   describes the display, the other carries a single input event. Both sides must read the same
   bytes, so the compile-time checks stop the build when a checked field moves or changes width. An
   event is a tagged union: its type says which member of data has meaning, and key codes travel in
   the keyboard member. */
typedef struct _halDISPLAY_INFO {
    int width;
    int height;
    int stride;
    int bitsPerPixel;
    void *logical;
    unsigned long physical;
    int wrapFB;
    int multiBuffer;
    int backBufferY;
    unsigned int alphaLength;
    unsigned int alphaOffset;
    unsigned int redLength;
    unsigned int redOffset;
    unsigned int greenLength;
    unsigned int greenOffset;
    unsigned int blueLength;
    unsigned int blueOffset;
    int flip;
} halDISPLAY_INFO;

#if UINTPTR_MAX == 0xFFFFFFFFu
/* Sixteen ints, one pointer and one unsigned long make 18 words, 72 bytes, when the last two are
   32 bits wide. With 64-bit pointers and longs the record takes 80 bytes, hence the guard. */
KW_LAYOUT_CHECK(sizeof(halDISPLAY_INFO) == 18 * 4, "halDISPLAY_INFO: 18 words of 32 bits");
KW_LAYOUT_CHECK(offsetof(halDISPLAY_INFO, physical) == 5 * 4, "physical is the 6th word");
#endif
/* Holds for either pointer width: four ints end at byte 16, which is already aligned for an 8-byte
   pointer. */
KW_LAYOUT_CHECK(offsetof(halDISPLAY_INFO, stride) == 8 && offsetof(halDISPLAY_INFO, logical) == 16,
                "halDISPLAY_INFO field order");

typedef enum _halEventType {
    HAL_KEYBOARD = 0,
    HAL_POINTER = 1,
    HAL_BUTTON = 2,
    HAL_CLOSE = 3,
    HAL_WINDOW_UPDATE = 4
} halEventType;

/* Printable keys carry the code of their unshifted character, letters upper
 * case. */
typedef enum _halKeys {
    HAL_UNKNOWN = -1,
    HAL_BACKSPACE = 8,
    HAL_TAB = 9,
    HAL_ENTER = 13,
    HAL_ESCAPE = 27,
    HAL_SPACE = 32,
    HAL_SINGLEQUOTE = 39,
    HAL_PAD_ASTERISK = 42,
    HAL_COMMA = 44,
    HAL_HYPHEN = 45,
    HAL_PERIOD = 46,
    HAL_SLASH = 47,
    HAL_0 = 48, HAL_1, HAL_2, HAL_3, HAL_4, HAL_5, HAL_6, HAL_7, HAL_8, HAL_9,
    HAL_SEMICOLON = 59,
    HAL_EQUAL = 61,
    HAL_A = 65, HAL_B, HAL_C, HAL_D, HAL_E, HAL_F, HAL_G, HAL_H, HAL_I, HAL_J, HAL_K, HAL_L,
    HAL_M, HAL_N, HAL_O, HAL_P, HAL_Q, HAL_R, HAL_S, HAL_T, HAL_U, HAL_V, HAL_W, HAL_X,
    HAL_Y, HAL_Z,
    HAL_LBRACKET = 91,
    HAL_BACKSLASH = 92,
    HAL_RBRACKET = 93,
    HAL_BACKQUOTE = 96,
    /* Unnumbered names count up from the one before, so HAL_F12 is 139; a name inserted here would
       run into HAL_LCTRL at 140. */
    HAL_F1 = 128, HAL_F2, HAL_F3, HAL_F4, HAL_F5, HAL_F6, HAL_F7, HAL_F8, HAL_F9, HAL_F10,
    HAL_F11, HAL_F12,
    HAL_LCTRL = 140,
    HAL_RCTRL = 141,
    HAL_LSHIFT = 142,
    HAL_RSHIFT = 143,
    HAL_LALT = 144,
    HAL_RALT = 145,
    HAL_CAPSLOCK = 146,
    HAL_NUMLOCK = 147,
    HAL_SCROLLLOCK = 148,
    HAL_PAD_0 = 149, HAL_PAD_1, HAL_PAD_2, HAL_PAD_3, HAL_PAD_4, HAL_PAD_5, HAL_PAD_6,
    HAL_PAD_7, HAL_PAD_8, HAL_PAD_9,
    HAL_PAD_HYPHEN = 159,
    HAL_PAD_PLUS = 160,
    HAL_PAD_SLASH = 161,
    HAL_PAD_PERIOD = 162,
    HAL_PAD_ENTER = 163,
    HAL_SYSRQ = 164,
    HAL_PRNTSCRN = 165,
    HAL_BREAK = 166,
    HAL_UP = 167,
    HAL_LEFT = 168,
    HAL_RIGHT = 169,
    HAL_DOWN = 170,
    HAL_HOME = 171,
    HAL_END = 172,
    HAL_PGUP = 173,
    HAL_PGDN = 174,
    HAL_INSERT = 175,
    HAL_DELETE = 176,
    HAL_LWINDOW = 177,
    HAL_RWINDOW = 178,
    HAL_MENU = 179,
    HAL_POWER = 180,
    HAL_SLEEP = 181,
    HAL_WAKE = 182
} halKeys;

/* A slot left out of an initializer becomes 0, which is not HAL_UNKNOWN (-1). */
typedef struct _halKeyMap {
    halKeys normal;
    halKeys extended;
} halKeyMap;

typedef struct _halEvent {
    halEventType type;
    union _halEventData {
        struct _halKeyboard {
            halKeys scancode;
            char key;
            char pressed;
        } keyboard;
        struct _halPointer {
            int x;
            int y;
        } pointer;
        /* The position follows three button words, so pointer.x shares its bytes with left, not
           with this x. */
        struct _halButton {
            int left;
            int middle;
            int right;
            int x;
            int y;
        } button;
    } data;
} halEvent;

/* An enum's size is the compiler's choice; a short-enum build would shrink both and move the
   fields behind them. */
KW_LAYOUT_CHECK(sizeof(halEventType) == 4 && sizeof(halKeys) == 4, "event enumerations are 32 bits");
KW_LAYOUT_CHECK(offsetof(halEvent, data) == 4, "halEvent data follows the type");
KW_LAYOUT_CHECK(offsetof(halEvent, data.keyboard.key) == 8 &&
                    offsetof(halEvent, data.keyboard.pressed) == 9,
                "keyboard: scancode, key, pressed");
/* The last int starts at 4 + 4 * 4 = 20, and button, the largest member, brings the record to 24
   bytes. */
KW_LAYOUT_CHECK(offsetof(halEvent, data.button.y) == 20 && sizeof(halEvent) == 24,
                "button: left, middle, right, x, y");

#endif /* KW_DISPLAY_H */
