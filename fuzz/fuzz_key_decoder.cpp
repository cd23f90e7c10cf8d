// fuzz_key_decoder.cpp - feeds arbitrary byte streams, with pauses between
// bytes, to the terminal key decoder.
//
// Input layout: pairs of (flags, byte); flag bit 0 puts a pause (longer than
// the Esc wait) before the byte. Checked for every stream:
//  - decoding ends: each key consumes at least one byte, so there are never
//    more keys than bytes, and the last key is end of input, for good;
//  - the digits that come out are exactly the digits of the stream that are
//    not inside an escape sequence, in order. "Inside" is stated here on its
//    own terms: after ESC [ or ESC O (no pause in between), parameter bytes
//    0x20..0x3F belong to the sequence, as does the one byte after ESC [ [.
#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct Stream {
    std::vector<int> bytes;
    std::vector<bool> pauseBefore;
    std::size_t next = 0;
    bool pausePending = false;
};

int streamByte(void *context, int timeoutMs)
{
    Stream &s = *static_cast<Stream *>(context);
    if (s.next >= s.bytes.size()) {
        return BYTE_END;
    }
    if (s.pauseBefore[s.next] && !s.pausePending) {
        s.pausePending = true;
        if (timeoutMs >= 0) {
            return BYTE_TIMEOUT;
        }
    }
    s.pausePending = false;
    return s.bytes[s.next++];
}

bool isDigit(int byte)
{
    return byte >= '0' && byte <= '9';
}

// The digits a user typed outside any escape sequence, by the rule above.
std::vector<int> expectedDigits(const Stream &s)
{
    std::vector<int> digits;
    const std::size_t n = s.bytes.size();
    std::size_t p = 0;
    while (p < n) {
        if (s.bytes[p] == 27 && p + 1 < n && !s.pauseBefore[p + 1] &&
            (s.bytes[p + 1] == '[' || s.bytes[p + 1] == 'O')) {
            std::size_t q = p + 2;
            if (s.bytes[p + 1] == '[' && q < n && !s.pauseBefore[q] && s.bytes[q] == '[') {
                // Linux console function key: one more byte, whatever it is.
                q += 1;
                if (q < n && !s.pauseBefore[q]) {
                    q += 1;
                }
                p = q;
                continue;
            }
            while (q < n && !s.pauseBefore[q] && s.bytes[q] >= 0x20 && s.bytes[q] <= 0x3F) {
                ++q;
            }
            if (q < n && !s.pauseBefore[q] && s.bytes[q] >= 0x40 && s.bytes[q] <= 0x7E) {
                ++q;  // the final byte
            }
            p = q;
            continue;
        }
        if (isDigit(s.bytes[p])) {
            digits.push_back(s.bytes[p]);
        }
        ++p;
    }
    return digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Stream stream;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        stream.pauseBefore.push_back((data[i] & 1) != 0);
        stream.bytes.push_back(data[i + 1]);
    }
    ByteSource source = makeByteSource(streamByte, &stream);

    std::vector<int> digits;
    std::size_t keys = 0;
    for (;;) {
        const int key = decodeTerminalKey(&source);
        ++keys;
        if (key == KEY_END_OF_INPUT) {
            break;
        }
        if (keys > stream.bytes.size()) {
            abort();  // more keys than bytes: something is read twice or never ends
        }
        if (key != KEY_IGNORED && (key < 0 || key > 255)) {
            abort();
        }
        if (isDigit(key)) {
            digits.push_back(key);
        }
    }
    if (stream.next != stream.bytes.size()) {
        abort();  // ended before the bytes ran out
    }
    for (int again = 0; again < 3; ++again) {
        if (decodeTerminalKey(&source) != KEY_END_OF_INPUT) {
            abort();  // end of input must stay ended
        }
    }
    if (digits != expectedDigits(stream)) {
        abort();
    }
    return 0;
}
