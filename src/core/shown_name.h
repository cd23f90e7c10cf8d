// core/shown_name.h - how every message shows a file name: as it is when
// it is plain text, else quoted so that a shell gives back its bytes. The
// command line's reports and the web page both take names through this.
//
// Facts relied on: a name is a run of bytes, usually UTF-8 but not always
// (a POSIX file name is any bytes but '/' and NUL). UTF-8 as RFC 3629 has
// it: no overlong forms, no surrogates, nothing past U+10FFFF. The quoting
// is the one GNU ls prints with --quoting-style=shell-escape in a UTF-8
// locale, widened to the bidirectional controls, which ls leaves raw: shown
// raw they reorder the text around them, so that "evil\u202eTAD.exe" reads
// as another name.
#ifndef KADROMIX_CORE_SHOWN_NAME_H
#define KADROMIX_CORE_SHOWN_NAME_H

#include <cstddef>
#include <cstdint>
#include <string>

// The name as it is when it is valid UTF-8 and holds no control character
// (C0, DEL, C1) and no bidirectional control (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069); otherwise quoted for a shell:
// 'a'$'\n''b'. Spaces and quotes alone leave a name as it is, as messages
// always showed it.
std::string shownName(const std::string &name);

// The length of the valid UTF-8 sequence starting at text[at] (at <
// text.size()) and its code point, or 0 when the byte there starts none.
std::size_t utf8SequenceAt(const std::string &text, std::size_t at, std::uint32_t *codePoint);

#endif
