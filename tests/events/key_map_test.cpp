// The key map, row by row, against the keys of the classic PC keyboard
// mapping written out independently here.
#include <gtest/gtest.h>

#include <climits>
#include <map>

#include "kw_hal_user_dri.h"

namespace {

// Key code -> key, for every code that names one.
std::map<unsigned, halKeys> NamedKeys() {
    std::map<unsigned, halKeys> named;
    // Puts one keyboard row on consecutive key codes. The arithmetic needs HAL_A onwards to run in
    // alphabetical order without gaps: 'Q' in the row at 24 gives HAL_A + 16, and the ten letters
    // end at code 33, just before the left bracket at 34.
    auto letters = [&](unsigned code, const char *row) {
        for (; *row; ++row) named[code++] = halKeys(HAL_A + (*row - 'A'));
    };
    // The same for keys whose enum values are themselves consecutive. run(10, HAL_1, 9) fills
    // codes 10 to 18; HAL_0 is set separately because the keyboard places 0 after 9.
    auto run = [&](unsigned code, halKeys first, int count) {
        for (int i = 0; i < count; ++i) named[code + unsigned(i)] = halKeys(first + i);
    };
    named[9] = HAL_ESCAPE;
    run(10, HAL_1, 9);
    named[19] = HAL_0;
    named[20] = HAL_HYPHEN;
    named[21] = HAL_EQUAL;
    named[22] = HAL_BACKSPACE;
    named[23] = HAL_TAB;
    letters(24, "QWERTYUIOP");
    named[34] = HAL_LBRACKET;
    named[35] = HAL_RBRACKET;
    named[36] = HAL_ENTER;
    named[37] = HAL_LCTRL;
    letters(38, "ASDFGHJKL");
    named[47] = HAL_SEMICOLON;
    named[48] = HAL_SINGLEQUOTE;
    named[49] = HAL_BACKQUOTE;
    named[50] = HAL_LSHIFT;
    named[51] = HAL_BACKSLASH;
    letters(52, "ZXCVBNM");
    named[59] = HAL_COMMA;
    named[60] = HAL_PERIOD;
    named[61] = HAL_SLASH;
    named[62] = HAL_RSHIFT;
    named[63] = HAL_PAD_ASTERISK;
    named[64] = HAL_LALT;
    named[65] = HAL_SPACE;
    named[66] = HAL_CAPSLOCK;
    run(67, HAL_F1, 10);
    named[77] = HAL_NUMLOCK;
    named[78] = HAL_SCROLLLOCK;
    // Keypad keys in the order of their codes, top row first, filling 79 to 91 without a gap. The
    // order of this list is what assigns the codes.
    const halKeys pad[] = {HAL_PAD_7, HAL_PAD_8, HAL_PAD_9, HAL_PAD_HYPHEN, HAL_PAD_4, HAL_PAD_5, HAL_PAD_6,
                           HAL_PAD_PLUS, HAL_PAD_1, HAL_PAD_2, HAL_PAD_3, HAL_PAD_0, HAL_PAD_PERIOD};
    unsigned code = 79;
    for (halKeys k : pad) named[code++] = k;
    named[95] = HAL_F11;
    named[96] = HAL_F12;
    const std::pair<unsigned, halKeys> rest[] = {
        {97, HAL_HOME},       {98, HAL_UP},        {99, HAL_PGUP},      {100, HAL_LEFT},   {102, HAL_RIGHT},
        {103, HAL_END},       {104, HAL_DOWN},     {105, HAL_PGDN},     {106, HAL_INSERT}, {107, HAL_DELETE},
        {108, HAL_PAD_ENTER}, {109, HAL_RCTRL},    {110, HAL_BREAK},    {111, HAL_PRNTSCRN},
        {112, HAL_PAD_SLASH}, {113, HAL_RALT},     {115, HAL_LWINDOW},  {116, HAL_RWINDOW}, {117, HAL_MENU},
    };
    for (const auto &[c, k] : rest) named[c] = k;
    return named;
}

TEST(KeyMap, EveryRowAgainstTheKeyboardMapping) {
    const auto named = NamedKeys();
    // A code written twice in NamedKeys would overwrite its first entry and leave fewer than 104,
    // so this guards the expectations before the table is judged by them.
    ASSERT_EQ(named.size(), 104u);
    int namedRows = 0;
    for (unsigned code = 0; code < kwvKEY_MAP_ROWS; ++code) {
        SCOPED_TRACE(::testing::Message() << "key code " << code);
        auto it = named.find(code);
        // Codes absent from the map, such as 0 to 8, 92 to 94, 101 and 114, must be unknown in the
        // table too.
        const halKeys expected = it == named.end() ? HAL_UNKNOWN : it->second;
        EXPECT_EQ(keys[code].normal, expected);
        EXPECT_EQ(keys[code].extended, HAL_UNKNOWN);
        EXPECT_EQ(KeyOfCode(code), expected);
        if (keys[code].normal != HAL_UNKNOWN) ++namedRows;
    }
    EXPECT_EQ(namedRows, 104);
    EXPECT_EQ(sizeof keys / sizeof keys[0], 128u);
}

TEST(KeyMap, CodesBeyondTheTableAreUnknown) {
    // 128 is the first code past the last row, 127. UINT_MAX would become -1 if the lookup
    // compared signed values, and so slip under an upper bound.
    for (unsigned code : {128u, 129u, 200u, 255u, 256u, unsigned(INT_MAX), UINT_MAX})
        EXPECT_EQ(KeyOfCode(code), HAL_UNKNOWN) << code;
}

}  // namespace
