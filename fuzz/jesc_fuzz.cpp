// Fuzzes the JSON escaper with arbitrary bytes and capacities.
//
// Input: two bytes choose the capacity (1 to 1024), the rest is the source text
// up to its first zero byte. The output buffer is exactly cap bytes on the heap.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "protocol/json.h"
#include "protocol/parser.h"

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

// What jesc must carry of src, worked out on its own: every valid character as
// it is, U+FFFD for each byte that starts none, and nothing of a character that
// src ends inside.
std::string carried(const char* src, size_t n) {
  auto s = reinterpret_cast<const unsigned char*>(src);
  std::string out;
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                            : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (len > 0 && i + len <= n && fuzz::valid_utf8(src + i, len)) {
      out.append(src + i, len);
      i += len;
      continue;
    }
    if (len > 1 && i + len > n) {
      // Fewer bytes left than the lead announces: a cut character if what is
      // there could still become one, U+FFFD for the lead otherwise.
      bool could = true;
      for (size_t k = 1; k < n - i && could; ++k) {
        std::string probe(src + i, k + 1);
        probe.append(len - k - 1, '\x80');  // lowest continuation bytes
        std::string probe_hi(src + i, k + 1);
        probe_hi.append(len - k - 1, '\xBF');
        could = fuzz::valid_utf8(probe.data(), len) || fuzz::valid_utf8(probe_hi.data(), len);
      }
      if (could) break;
    }
    out += "\xEF\xBF\xBD";
    ++i;
  }
  return out;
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

  // Quoted, it decodes back to a prefix of what it must carry of the source.
  const std::string quoted = "\"" + std::string(out.get(), len) + "\"";
  std::unique_ptr<char[]> back(new char[len + 1]);
  FUZZ_CHECK(jstr(quoted.c_str(), back.get(), len + 1) == quoted.c_str() + quoted.size());
  const size_t back_len = strlen(back.get());
  const std::string want = carried(src.data(), src_len);
  FUZZ_CHECK(back_len <= want.size());
  FUZZ_CHECK(memcmp(back.get(), want.data(), back_len) == 0);

  // Whatever the source holds, the output is valid UTF-8.
  FUZZ_CHECK(fuzz::valid_utf8(out.get(), len));

  // Text is left out only for lack of room: the loop stops when a character and
  // the longest escape no longer fit.
  if (back_len < want.size()) FUZZ_CHECK(len + 10 >= cap);
  return 0;
}
