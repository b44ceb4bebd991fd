// Fuzzes the JSON escaper with arbitrary bytes and capacities.
//
// Input: two bytes choose the capacity (1 to 1024), the rest is the source text
// up to its first zero byte. The output buffer is exactly cap bytes on the heap.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "protocol/protocol.h"

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A JSON string body: no raw control byte, no raw quote, and every backslash
// starts one of the escapes JSON has.
bool json_string_body(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == '"') return false;
    if (b != '\\') continue;
    if (i + 1 >= n) return false;
    char e = s[i + 1];
    if (strchr("\"\\/bfnrt", e) && e != '\0') {
      ++i;
    } else if (e == 'u' && i + 5 < n && is_hex(s[i + 2]) && is_hex(s[i + 3]) && is_hex(s[i + 4]) &&
               is_hex(s[i + 5])) {
      i += 5;
    } else {
      return false;
    }
  }
  return true;
}

// A lead byte followed only by continuation bytes, fewer than it announces: the
// end of a text cut inside a character.
bool cut_character(const char* s, size_t n) {
  if (n == 0) return false;
  auto lead = static_cast<unsigned char>(s[0]);
  size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (want == 0 || lead > 0xF7 || n >= want) return false;
  for (size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t cap = 1 + ((data[0] | (data[1] << 8)) % 1024);
  const std::string src(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t src_len = strlen(src.c_str());

  std::unique_ptr<char[]> out(new char[cap]);
  jesc(src.c_str(), out.get(), cap);
  const char* end = static_cast<const char*>(memchr(out.get(), '\0', cap));
  FUZZ_CHECK(end != nullptr);
  const size_t len = static_cast<size_t>(end - out.get());
  FUZZ_CHECK(len + 2 <= cap || len == 0);
  FUZZ_CHECK(json_string_body(out.get(), len));

  // Quoted, it decodes back to a prefix of the source.
  const std::string quoted = "\"" + std::string(out.get(), len) + "\"";
  std::unique_ptr<char[]> back(new char[len + 1]);
  FUZZ_CHECK(jstr(quoted.c_str(), back.get(), len + 1) == quoted.c_str() + quoted.size());
  const size_t back_len = strlen(back.get());
  FUZZ_CHECK(back_len <= src_len);
  FUZZ_CHECK(memcmp(back.get(), src.data(), back_len) == 0);

  // Escapes are ASCII and other bytes pass unchanged, so the output is valid
  // UTF-8 exactly when the prefix it carries is: always for UTF-8 input, while
  // a stray byte of other input passes through as it came.
  const bool prefix_utf8 = fuzz::valid_utf8(back.get(), back_len);
  FUZZ_CHECK(fuzz::valid_utf8(out.get(), len) == prefix_utf8);
  if (fuzz::valid_utf8(src.data(), src_len)) FUZZ_CHECK(prefix_utf8);

  // Text is left out only for lack of room (the loop stops at cap - 7, and the
  // cut may take back a character of up to 3 bytes already written), or when
  // the source itself ends inside a character.
  if (back_len < src_len) FUZZ_CHECK(len + 10 >= cap || cut_character(src.data() + back_len, src_len - back_len));
  return 0;
}
