// JSON text from outside text: the escaper that makes a device name or a
// message safe inside an event, and the UTF-8 rules it keeps (never cut a
// character in two, never pass a stray byte).
//
// Reentrant: any thread, no lock; every function writes only the caller's buffer.
#pragma once

#include <cstddef>
#include <cstring>

// Escapes src for a JSON string into out (cap bytes, zero-terminated). Stops
// before an escape that would not leave room for the longest escape and the
// zero, and never ends the text inside a UTF-8 character. The output is always
// valid UTF-8: a byte that starts no valid character becomes \ufffd, and a
// character that src itself ends inside is left out.
void jesc(const char* src, char* out, size_t cap);

// Length of the longest prefix of s[0..n) that does not end inside a UTF-8
// character (a lead byte whose continuation bytes are cut off).
size_t utf8_whole_prefix(const char* s, size_t n);

// Bytes of the valid UTF-8 character at the zero-terminated s (1 to 4), or 0
// when they are not one; cut tells a character the text ends inside.
size_t utf8_char_at(const char* s, bool& cut);

// Copies the zero-terminated src into dst (cap bytes), cut to fit, zero-terminated.
inline void copy_text(char* dst, size_t cap, const char* src) {
  size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}
