// test_windows_platform.cpp - the decisions of the Windows platform layer
// that need no console or file system: UTF-8 and UTF-16 conversion of names
// (lone surrogates kept, invalid bytes refused), the translation of console
// input records into keys, and whether the console window closes with us.
// Built only for Windows and run under wine.
#include "platform.h"

#include "platform/windows_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Shared by the four tables below; a case type only needs a member called name that converts to a
// string. gtest makes it part of the test's name, so it must be unique within its table and hold
// only letters, digits and underscores.
template <typename Case>
std::string caseName(const testing::TestParamInfo<Case> &param)
{
    return param.param.name;
}

// ---- UTF-8 and UTF-16 ----------------------------------------------------------

struct NameCase {
    const char *name;
    std::string utf8;
    // Plain numbers rather than a wide literal, so that a surrogate without its partner can be
    // written down.
    std::vector<unsigned short> units;
};

// Copies unit by unit with no conversion of its own, so the expected value does not depend on the
// code under test.
std::wstring wideOf(const std::vector<unsigned short> &units)
{
    std::wstring wide;
    for (const unsigned short unit : units) {
        wide.push_back(static_cast<wchar_t>(unit));
    }
    return wide;
}

class NameConversionTest : public testing::TestWithParam<NameCase> {};

TEST_P(NameConversionTest, GoesBothWaysUnchanged)
{
    const NameCase &c = GetParam();
    // Starts with text in it to show that utf8ToWide replaces the old content instead of adding to
    // it. The "empty" case would otherwise pass without the string being touched.
    std::wstring wide = L"left over";
    ASSERT_TRUE(utf8ToWide(c.utf8.c_str(), &wide));
    EXPECT_EQ(wide, wideOf(c.units));
    EXPECT_EQ(wideToUtf8(wideOf(c.units)), c.utf8);
}

// Covers both sides of each change in sequence length: 0x7F and 0x80, then 0x7FF and 0x800. Beyond
// 0xFFFF a pair is needed: U+1F3AE less 0x10000 is 0xF3AE, whose upper bits 0x3C give 0xD83C and
// whose lower ten bits 0x3AE give 0xDFAE. A lone surrogate is spelt as three bytes, so 0xD800 is
// ED A0 80. The literal before "b" is split because a hex escape would take the b as another
// digit.
const NameCase NAME_CASES[] = {
    {"empty", "", {}},
    {"ascii", "GAME01.DAT", {'G', 'A', 'M', 'E', '0', '1', '.', 'D', 'A', 'T'}},
    {"cyrillic", "\xD0\xA3\xD1\x80\xD0\xBE\xD0\xB2\xD0\xB5\xD0\xBD\xD1\x8C.DAT",
     {0x0423, 0x0440, 0x043E, 0x0432, 0x0435, 0x043D, 0x044C, '.', 'D', 'A', 'T'}},
    {"cjk", "\xE9\x96\xA2\xE5\x8D\xA1.DAT", {0x95A2, 0x5361, '.', 'D', 'A', 'T'}},
    {"accented_with_space", "Niveau \xC3\xA9.DAT", {'N', 'i', 'v', 'e', 'a', 'u', ' ', 0xE9, '.', 'D', 'A', 'T'}},
    {"last_one_byte_and_first_two_byte", "\x7F\xC2\x80", {0x7F, 0x80}},
    {"last_two_byte_and_first_three_byte", "\xDF\xBF\xE0\xA0\x80", {0x7FF, 0x800}},
    {"last_three_byte", "\xEF\xBF\xBF", {0xFFFF}},
    {"beyond_the_basic_plane", "\xF0\x9F\x8E\xAE", {0xD83C, 0xDFAE}},
    {"highest_code_point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
    {"lone_high_surrogate", "a\xED\xA0\x80" "b", {'a', 0xD800, 'b'}},
    {"lone_low_surrogate", "\xED\xBF\xBF", {0xDFFF}},
    {"high_surrogate_at_the_end", "x\xED\xAF\xBF", {'x', 0xDBFF}},
    {"low_before_high_is_no_pair", "\xED\xB0\x80\xED\xA0\x80", {0xDC00, 0xD800}},
};

INSTANTIATE_TEST_SUITE_P(Names, NameConversionTest, testing::ValuesIn(NAME_CASES),
                         caseName<NameCase>);

struct BadBytesCase {
    const char *name;
    std::string bytes;
};

class BadBytesTest : public testing::TestWithParam<BadBytesCase> {};

// Besides returning false, a failed conversion must empty the output, so that neither the old text
// nor a half converted name can be used to open a file.
TEST_P(BadBytesTest, NameNoFile)
{
    std::wstring wide = L"left over";
    EXPECT_FALSE(utf8ToWide(GetParam().bytes.c_str(), &wide));
    EXPECT_TRUE(wide.empty());
}

// Overlong forms spell a character with more bytes than it needs: C0 AF, E0 80 AF and F0 80 80 AF
// would each decode to 0x2F, the slash. F4 90 80 80 would be 0x110000, one past the last code
// point. In the last row the halves decode to 0xD83D and 0xDE00, a true pair whose proper form is
// F0 9F 98 80. It is refused although lone halves are accepted, so each wide name keeps a single
// spelling.
const BadBytesCase BAD_BYTES_CASES[] = {
    {"stray_continuation_byte", "a\x80"},
    {"two_byte_sequence_cut_short", "\xC3"},
    {"three_byte_sequence_cut_short", "ab\xE2\x82"},
    {"four_byte_sequence_cut_short", "\xF0\x9F\x8E"},
    {"continuation_replaced_by_ascii", "\xC3" "A"},
    {"overlong_two_byte", "\xC0\xAF"},
    {"overlong_slash_in_two_bytes", "\xC1\xBF"},
    {"overlong_three_byte", "\xE0\x80\xAF"},
    {"overlong_four_byte", "\xF0\x80\x80\xAF"},
    {"past_the_highest_code_point", "\xF4\x90\x80\x80"},
    {"lead_byte_f5", "\xF5\x80\x80\x80"},
    {"byte_ff", "level\xFF.dat"},
    {"pair_spelt_in_two_halves", "\xED\xA0\xBD\xED\xB8\x80"},
};

INSTANTIATE_TEST_SUITE_P(Names, BadBytesTest, testing::ValuesIn(BAD_BYTES_CASES),
                         caseName<BadBytesCase>);

// Every single unit, surrogates included, comes back as it went.
TEST(NameConversion, EverySingleUnitGoesBothWays)
{
    // Starts at 1 because a zero unit would end the string at c_str(). The counter is wider than
    // 16 bits, so it can pass 0xFFFF and end the loop.
    for (unsigned unit = 1; unit <= 0xFFFF; ++unit) {
        const std::wstring wide(1, static_cast<wchar_t>(unit));
        std::wstring back;
        // ASSERT stops at the first unit that fails, which keeps a broken conversion from printing
        // thousands of messages.
        ASSERT_TRUE(utf8ToWide(wideToUtf8(wide).c_str(), &back)) << "unit " << unit;
        ASSERT_EQ(back, wide) << "unit " << unit;
    }
}

// ---- Console input records --------------------------------------------------------

struct RecordCase {
    const char *name;
    WORD eventType;
    bool keyDown;
    WORD virtualKey;
    // One UTF-16 unit, zero when the key has no character. A character beyond 0xFFFF arrives as
    // two records.
    unsigned short character;
    DWORD controlState;
    // Either a character code, KEY_ESC, KEY_IGNORED for a press that has no usable character, or
    // NOT_A_KEY_PRESS for a record that does not count as a press at all.
    int key;
};

constexpr DWORD ALT = LEFT_ALT_PRESSED;
// Windows reports AltGr as right Alt together with left Ctrl. Both bits are needed to tell a typed
// character such as '@' from an Alt shortcut.
constexpr DWORD ALTGR = RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED;
constexpr DWORD ARROW = ENHANCED_KEY;

INPUT_RECORD recordOf(const RecordCase &c)
{
    INPUT_RECORD record;
    // Clears the whole record, so the mouse, focus and window size cases carry zeros instead of
    // leftover stack bytes.
    memset(&record, 0, sizeof record);
    record.EventType = c.eventType;
    // Event is a union, so the key fields are filled only for key events; in the other kinds the
    // same bytes mean something else.
    if (c.eventType == KEY_EVENT) {
        record.Event.KeyEvent.bKeyDown = c.keyDown ? TRUE : FALSE;
        record.Event.KeyEvent.wRepeatCount = 1;
        record.Event.KeyEvent.wVirtualKeyCode = c.virtualKey;
        record.Event.KeyEvent.uChar.UnicodeChar = static_cast<wchar_t>(c.character);
        record.Event.KeyEvent.dwControlKeyState = c.controlState;
    }
    return record;
}

class InputRecordTest : public testing::TestWithParam<RecordCase> {};

TEST_P(InputRecordTest, IsTheExpectedKey)
{
    EXPECT_EQ(keyOfInputRecord(recordOf(GetParam())), GetParam().key);
}

// Characters up to 0xFF are keys and 0x100 is the first one ignored. Releasing a key counts for
// nothing, except that a character typed as Alt plus numpad digits arrives with the release of
// Alt: VK_MENU going up with '2' gives '2', and with 0 gives NOT_A_KEY_PRESS. Of a surrogate pair,
// 0xD83C gives NOT_A_KEY_PRESS and 0xDFAE gives KEY_IGNORED, so one typed character counts as one
// ignored key, not two. Esc must be recognised with or without its character 27.
const RecordCase RECORD_CASES[] = {
    {"digit_1", KEY_EVENT, true, '1', '1', 0, 49},
    {"digit_2", KEY_EVENT, true, '2', '2', 0, 50},
    {"letter", KEY_EVENT, true, 'Q', 'q', 0, 'q'},
    {"enter", KEY_EVENT, true, VK_RETURN, '\r', 0, 13},
    {"esc_with_its_character", KEY_EVENT, true, VK_ESCAPE, 27, 0, KEY_ESC},
    {"esc_without_a_character", KEY_EVENT, true, VK_ESCAPE, 0, 0, KEY_ESC},
    {"arrow_up", KEY_EVENT, true, VK_UP, 0, ARROW, KEY_IGNORED},
    {"arrow_left", KEY_EVENT, true, VK_LEFT, 0, ARROW, KEY_IGNORED},
    {"home", KEY_EVENT, true, VK_HOME, 0, ARROW, KEY_IGNORED},
    {"end", KEY_EVENT, true, VK_END, 0, ARROW, KEY_IGNORED},
    {"function_key", KEY_EVENT, true, VK_F1, 0, 0, KEY_IGNORED},
    {"alt_arrow", KEY_EVENT, true, VK_DOWN, 0, ARROW | ALT, KEY_IGNORED},
    {"alt_digit_is_a_shortcut", KEY_EVENT, true, '1', '1', ALT, KEY_IGNORED},
    {"altgr_types_its_character", KEY_EVENT, true, 'Q', '@', ALTGR, '@'},
    {"char_ff_is_a_key_not_the_end", KEY_EVENT, true, 0, 0xFF, 0, 0xFF},
    {"no_break_space_0xff_in_cp437", KEY_EVENT, true, VK_SPACE, 0xA0, 0, 0xA0},
    {"char_e0_is_a_key_not_a_prefix", KEY_EVENT, true, 0, 0xE0, 0, 0xE0},
    {"alpha_0xe0_in_cp437_is_ignored", KEY_EVENT, true, 0, 0x03B1, 0, KEY_IGNORED},
    {"char_past_latin1_is_ignored", KEY_EVENT, true, 0, 0x0100, 0, KEY_IGNORED},
    {"cjk_char_is_ignored", KEY_EVENT, true, 0, 0x95A2, 0, KEY_IGNORED},
    {"ctrl_c_as_a_record", KEY_EVENT, true, 'C', 3, LEFT_CTRL_PRESSED, 3},
    {"ctrl_at_types_nul", KEY_EVENT, true, '2', 0, LEFT_CTRL_PRESSED, KEY_IGNORED},
    {"shift_alone_is_nothing", KEY_EVENT, true, VK_SHIFT, 0, SHIFT_PRESSED, NOT_A_KEY_PRESS},
    {"ctrl_alone_is_nothing", KEY_EVENT, true, VK_CONTROL, 0, LEFT_CTRL_PRESSED, NOT_A_KEY_PRESS},
    {"alt_alone_is_nothing", KEY_EVENT, true, VK_MENU, 0, ALT, NOT_A_KEY_PRESS},
    {"caps_lock_is_nothing", KEY_EVENT, true, VK_CAPITAL, 0, 0, NOT_A_KEY_PRESS},
    {"key_up_is_nothing", KEY_EVENT, false, '1', '1', 0, NOT_A_KEY_PRESS},
    {"alt_up_without_a_character", KEY_EVENT, false, VK_MENU, 0, 0, NOT_A_KEY_PRESS},
    {"alt_numpad_character_comes_with_alt_up", KEY_EVENT, false, VK_MENU, 0xFF, 0, 0xFF},
    {"alt_numpad_digit_comes_with_alt_up", KEY_EVENT, false, VK_MENU, '2', 0, '2'},
    {"high_surrogate_waits_for_its_pair", KEY_EVENT, true, 0, 0xD83C, 0, NOT_A_KEY_PRESS},
    {"low_surrogate_ends_one_ignored_key", KEY_EVENT, true, 0, 0xDFAE, 0, KEY_IGNORED},
    {"mouse", MOUSE_EVENT, false, 0, 0, 0, NOT_A_KEY_PRESS},
    {"focus", FOCUS_EVENT, false, 0, 0, 0, NOT_A_KEY_PRESS},
    {"window_size", WINDOW_BUFFER_SIZE_EVENT, false, 0, 0, 0, NOT_A_KEY_PRESS},
};

INSTANTIATE_TEST_SUITE_P(Keys, InputRecordTest, testing::ValuesIn(RECORD_CASES),
                         caseName<RecordCase>);

// ---- The window that closes with us --------------------------------------------------

struct ConsoleCase {
    const char *name;
    // How many processes share the console, this one included, so 1 means that nobody else is
    // using the window.
    unsigned long processes;
    bool keysFromConsole;
    bool textToConsole;
    bool pauses;
};

class LoneConsoleTest : public testing::TestWithParam<ConsoleCase> {};

TEST_P(LoneConsoleTest, PausesOnlyForAWindowOfItsOwn)
{
    const ConsoleCase &c = GetParam();
    EXPECT_EQ(consoleClosesWithUs(c.processes, c.keysFromConsole, c.textToConsole), c.pauses);
}

// Only a count of exactly 1 with both keys and text on the console gives true. Each row with a
// redirected stream turns it false, since a pause needs a visible prompt and a key to end it. A
// count of 2 or more means a shell keeps the window open, and 0 must not be taken for a window of
// our own even when both flags are set.
const ConsoleCase CONSOLE_CASES[] = {
    {"dropped_on_the_exe", 1, true, true, true},
    {"started_from_a_shell", 2, true, true, false},
    {"started_from_a_script_in_a_shell", 3, true, true, false},
    {"no_console_at_all", 0, false, false, false},
    {"no_console_but_a_count_of_one", 0, true, true, false},
    {"own_window_with_keys_redirected", 1, false, true, false},
    {"own_window_with_text_redirected", 1, true, false, false},
    {"own_window_with_both_redirected", 1, false, false, false},
    {"shared_window_with_keys_redirected", 2, false, true, false},
};

INSTANTIATE_TEST_SUITE_P(Windows, LoneConsoleTest, testing::ValuesIn(CONSOLE_CASES),
                         caseName<ConsoleCase>);

}  // namespace
