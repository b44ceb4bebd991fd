// Cutting text at a UTF-8 character boundary, so that a name cut by the audio
// library or by an event buffer still makes valid JSON text.
#include "protocol/protocol.h"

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
