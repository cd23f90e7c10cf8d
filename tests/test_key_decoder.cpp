// test_key_decoder.cpp - the terminal key decoder, driven by scripted byte
// streams instead of a terminal.
//
// A script is a list of events: a byte that is already waiting, a pause
// longer than the Esc wait, or the end of input. The decoder must turn each
// escape sequence into one ignored key, answer a lone Esc, hand an ordinary
// byte after Esc to the next read, and report end of input for good.
#include "platform.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int PAUSE = -100;  // script event: the user stops typing for a while

struct Script {
    std::vector<int> events;
    std::size_t next = 0;
    int blockingWaitsAtPause = 0;
    int calls = 0;  // every time the decoder asked for a byte
};

// Reads the script like a terminal: a pause only matters to a waiting read
// with a timeout; a read without one simply waits through it.
int scriptedByte(void *context, int timeoutMs)
{
    Script &script = *static_cast<Script *>(context);
    ++script.calls;
    while (script.next < script.events.size() && script.events[script.next] == PAUSE) {
        if (timeoutMs >= 0) {
            ++script.next;
            return BYTE_TIMEOUT;
        }
        ++script.blockingWaitsAtPause;
        ++script.next;
    }
    if (script.next >= script.events.size()) {
        return BYTE_END;
    }
    return script.events[script.next++];
}

std::vector<int> decodeAll(const std::vector<int> &events, std::size_t maxKeys = 64)
{
    Script script;
    script.events = events;
    ByteSource source = makeByteSource(scriptedByte, &script);
    std::vector<int> keys;
    for (std::size_t i = 0; i < maxKeys; ++i) {
        const int key = decodeTerminalKey(&source);
        keys.push_back(key);
        if (key == KEY_END_OF_INPUT) {
            break;
        }
    }
    return keys;
}

std::vector<int> bytes(const std::string &text)
{
    return std::vector<int>(text.begin(), text.end());
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const int END = KEY_END_OF_INPUT;
const int IGN = KEY_IGNORED;
const int ESC = KEY_ESC;

struct DecoderCase {
    const char *name;
    std::vector<int> events;
    std::vector<int> keys;
};
void PrintTo(const DecoderCase &c, std::ostream *os) { *os << c.name; }

class KeyDecoder : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(KeyDecoder, TurnsBytesIntoKeys)
{
    EXPECT_EQ(decodeAll(GetParam().events), GetParam().keys);
}

const DecoderCase decoderCases[] = {
    {"PlainDigitsAndLetters", bytes("12a\n"), {'1', '2', 'a', '\n', END}},
    {"HighBytesPassThrough", {0x80, 0xFF, 0x9B}, {0x80, 0xFF, 0x9B, END}},
    {"LoneEscThenPause", {27, PAUSE, '1'}, {ESC, '1', END}},
    {"LoneEscAtEndOfInput", {27}, {ESC, END}},
    {"ArrowUpCsi", bytes("\x1b[A") + bytes("1"), {IGN, '1', END}},
    {"ArrowKeysInARow", bytes("\x1b[A\x1b[B\x1b[C\x1b[D"), {IGN, IGN, IGN, IGN, END}},
    {"F1Ss3", bytes("\x1bOP2"), {IGN, '2', END}},
    {"F5WithDigitParameters", bytes("\x1b[15~1"), {IGN, '1', END}},
    {"ModifiedArrowParameters", bytes("\x1b[1;5A"), {IGN, END}},
    {"LinuxConsoleF1", bytes("\x1b[[A2"), {IGN, '2', END}},
    {"EscThenOrdinaryByteIsEscThenKey", bytes("\x1b" "1"), {ESC, '1', END}},
    {"EscEscIsTwoEscapes", {27, 27, PAUSE}, {ESC, ESC, END}},
    {"EscEscThenSequence", bytes("\x1b\x1b[A"), {ESC, IGN, END}},
    {"SequenceCutByPause", {27, '[', '1', PAUSE, '2'}, {IGN, '2', END}},
    {"SequenceCutByEndOfInput", {27, '[', '1', '5'}, {IGN, END}},
    {"CsiInterruptedByControlByte", bytes("\x1b[1\n"), {IGN, '\n', END}},
    {"CsiInterruptedByEsc", bytes("\x1b[1\x1b" "2"), {IGN, ESC, '2', END}},
    {"EscBracketThenPause", {27, '[', PAUSE, '1'}, {IGN, '1', END}},
    {"EmptyInput", {}, {END}},
};

INSTANTIATE_TEST_SUITE_P(Streams, KeyDecoder, ::testing::ValuesIn(decoderCases), CaseName());

TEST(KeyDecoderEnd, EndOfInputIsSticky)
{
    Script script;
    script.events = bytes("1");
    ByteSource source = makeByteSource(scriptedByte, &script);
    EXPECT_EQ(decodeTerminalKey(&source), '1');
    EXPECT_EQ(decodeTerminalKey(&source), KEY_END_OF_INPUT);
    // The source is not asked again once it has ended: a terminal that has
    // gone away must never be read from (and waited on) a second time.
    const int callsAtTheEnd = script.calls;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(decodeTerminalKey(&source), KEY_END_OF_INPUT);
    }
    EXPECT_EQ(script.calls, callsAtTheEnd);
}

TEST(KeyDecoderEnd, KeyKeptAfterEscSurvivesEndOfInput)
{
    // Esc followed by '1' and then nothing: both keys arrive before the end.
    EXPECT_EQ(decodeAll(bytes("\x1b" "1")), (std::vector<int>{ESC, '1', END}));
}

TEST(KeyDecoderWaits, FirstByteWaitsWithoutTimeout)
{
    // A pause before a key is just the user thinking: no Esc, no ignored key.
    Script script;
    script.events = {PAUSE, PAUSE, '2'};
    ByteSource source = makeByteSource(scriptedByte, &script);
    EXPECT_EQ(decodeTerminalKey(&source), '2');
    EXPECT_EQ(script.blockingWaitsAtPause, 2);
}

}  // namespace
