// windows_internal.h - what the two Windows platform files share, and the
// decisions of the console half that tests drive without a console: UTF-8
// to and from UTF-16, the translation of one console input record into a
// key, and whether the console window closes with this process.
//
// Facts relied on: Windows names are sequences of 16-bit units that need
// not be valid UTF-16 (a lone surrogate is a legal name character), so the
// conversion is the generalised UTF-8 that encodes a lone surrogate as its
// own three bytes ("WTF-8"): every name the system can give converts to
// bytes and back to the very same units, and valid UTF-16 gives plain
// UTF-8. wchar_t is 16 bits on Windows.
#ifndef KADROMIX_WINDOWS_INTERNAL_H
#define KADROMIX_WINDOWS_INTERNAL_H

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // GetFinalPathNameByHandleW, FILE_RENAME_INFO: Windows 7 and later
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <string>

// ---- UTF-8 and UTF-16 -------------------------------------------------------

// Converts UTF-8 (with lone surrogates allowed, see above) to UTF-16.
// Returns false, with *wide cleared, for bytes that are no such text: a
// stray continuation byte, a truncated or overlong sequence, or a value past
// U+10FFFF. A surrogate pair spelt as two three-byte sequences is refused
// too, since wideToUtf8 never writes one and it would give two names for
// one file.
inline bool utf8ToWide(const char *text, std::wstring *wide)
{
    wide->clear();
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != 0) {
        const unsigned lead = *p;
        unsigned length = 0;
        unsigned long value = 0;
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            value = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            value = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            value = lead & 0x07u;
        } else {
            wide->clear();
            return false;
        }
        for (unsigned i = 1; i < length; ++i) {
            if ((p[i] & 0xC0u) != 0x80u) {
                wide->clear();
                return false;
            }
            value = value << 6 | (p[i] & 0x3Fu);
        }
        const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
        if (overlong || value > 0x10FFFF) {
            wide->clear();
            return false;
        }
        if (value >= 0x10000) {
            value -= 0x10000;
            wide->push_back(static_cast<wchar_t>(0xD800 + (value >> 10)));
            wide->push_back(static_cast<wchar_t>(0xDC00 + (value & 0x3FF)));
        } else {
            const bool trailSurrogate = value >= 0xDC00 && value <= 0xDFFF;
            if (trailSurrogate && !wide->empty() && wide->back() >= 0xD800 && wide->back() <= 0xDBFF) {
                wide->clear();
                return false;  // a pair spelt in two halves
            }
            wide->push_back(static_cast<wchar_t>(value));
        }
        p += length;
    }
    return true;
}

// Converts `length` UTF-16 units to UTF-8; a lone surrogate becomes its own
// three bytes, so nothing is ever lost or replaced.
inline std::string wideToUtf8(const wchar_t *text, std::size_t length)
{
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        unsigned long value = static_cast<unsigned short>(text[i]);
        if (value >= 0xD800 && value <= 0xDBFF && i + 1 < length) {
            const unsigned long next = static_cast<unsigned short>(text[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                value = 0x10000 + ((value - 0xD800) << 10) + (next - 0xDC00);
                ++i;
            }
        }
        if (value < 0x80) {
            out += static_cast<char>(value);
        } else if (value < 0x800) {
            out += static_cast<char>(0xC0 | (value >> 6));
            out += static_cast<char>(0x80 | (value & 0x3F));
        } else if (value < 0x10000) {
            out += static_cast<char>(0xE0 | (value >> 12));
            out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (value & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (value >> 18));
            out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (value & 0x3F));
        }
    }
    return out;
}

inline std::string wideToUtf8(const std::wstring &text)
{
    return wideToUtf8(text.data(), text.size());
}

// ---- Console decisions (terminal_windows.cpp) ---------------------------------

// What one console input record means to the key reader: a key code
// 0..255, KEY_IGNORED for a key press without a usable character, or
// NOT_A_KEY_PRESS for everything that is no key going down (a key coming
// up, the mouse, focus and window changes), which the reader skips.
constexpr int NOT_A_KEY_PRESS = -3;
int keyOfInputRecord(const INPUT_RECORD &record);

// Whether the console window goes away when this process ends, so that a
// last message would vanish unread: the console counts this process alone
// (Explorer made it for a double click or a dropped file), the keys come
// from it and the text goes to it.
bool consoleClosesWithUs(unsigned long consoleProcessCount, bool keysFromConsole, bool textToConsole);

#endif
