// JSON text from outside text: the escaper, and UTF-8 where outside text meets
// the events: cutting at a character boundary, so that a name cut by the audio
// library or by an event buffer still makes valid JSON text, and telling a
// character from stray bytes.
#include "protocol/json.h"

#include <cstdio>

size_t utf8_whole_prefix(const char* s, size_t n) {
  // Walk back over at most three continuation bytes to the lead byte of the last
  // character; cut before it if its sequence is longer than what is left.
  size_t i = n;
  size_t cont = 0;
  while (i > 0 && cont < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++cont;
  }
  if (i == 0) return n;
  auto lead = static_cast<unsigned char>(s[i - 1]);
  size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (lead < 0xC0 || lead > 0xF7) return n;  // not a lead byte: nothing of ours was cut
  return cont + 1 < want ? i - 1 : n;
}

size_t utf8_char_at(const char* text, bool& cut) {
  auto s = reinterpret_cast<const unsigned char*>(text);
  cut = false;
  unsigned char b = s[0];
  if (b < 0x80) return 1;
  size_t more;
  unsigned char lo = 0x80, hi = 0xBF;  // the first continuation byte's range
  if (b >= 0xC2 && b <= 0xDF) {
    more = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    more = 2;
    if (b == 0xE0) lo = 0xA0;  // no overlong form
    if (b == 0xED) hi = 0x9F;  // no surrogate
  } else if (b >= 0xF0 && b <= 0xF4) {
    more = 3;
    if (b == 0xF0) lo = 0x90;  // no overlong form
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k <= more; ++k) {
    unsigned char c = s[k];
    if (c == 0) {
      cut = true;  // the text ends inside the character
      return 0;
    }
    if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return 0;
  }
  return more + 1;
}

void jesc(const char* src, char* out, size_t cap) {
  size_t pos = 0;
  for (const char* p = src; *p;) {
    auto b = static_cast<unsigned char>(*p);
    bool cut = false;
    size_t n = b < 0x80 ? 1 : utf8_char_at(p, cut);
    if (cut) break;  // src ends inside a character: the rest of it is not there
    // Room for the longest escape and the zero after each byte written.
    if (pos + 7 + (n > 1 ? n - 1 : 0) >= cap) break;
    if (b == '"' || b == '\\') {
      out[pos++] = '\\';
      out[pos++] = static_cast<char>(b);
    } else if (b < 0x20) {
      snprintf(out + pos, 7, "\\u%04x", b);
      pos += 6;
    } else if (n == 0) {
      // A stray byte: the event must stay valid UTF-8 and valid JSON.
      memcpy(out + pos, "\\ufffd", 6);
      pos += 6;
      n = 1;
    } else {
      memcpy(out + pos, p, n);
      pos += n;
    }
    p += n;
  }
  out[pos] = '\0';
}
