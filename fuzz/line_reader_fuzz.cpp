// Fuzzes the request line reader with arbitrary input streams.
//
// The lines the reader must return, and the ones it must report as too long,
// are worked out here from the bytes alone: a line is everything up to and
// including its LF (the last line may lack one); it fits with at most
// k_line_bytes - 2 bytes before its LF, or k_line_bytes - 2 bytes in all when it
// has no LF. The tail of a line that did not fit must never come back as a line
// of its own.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "protocol/line_reader.h"

namespace {

struct Expected {
  LineRead kind;
  std::string_view text;  // the whole line, LF included; empty for too_long
};

std::vector<Expected> expected_lines(std::string_view in) {
  std::vector<Expected> want;
  size_t at = 0;
  while (at < in.size()) {
    size_t lf = in.find('\n', at);
    size_t end = lf == std::string_view::npos ? in.size() : lf + 1;
    std::string_view l = in.substr(at, end - at);
    bool has_lf = lf != std::string_view::npos;
    bool fits = has_lf ? l.size() <= k_line_bytes - 1 : l.size() <= k_line_bytes - 2;
    want.push_back(fits ? Expected{LineRead::line, l} : Expected{LineRead::too_long, {}});
    at = end;
  }
  return want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen wants at least one byte
  std::unique_ptr<char[]> bytes(new char[size]);
  memcpy(bytes.get(), data, size);
  FILE* in = fmemopen(bytes.get(), size, "r");
  FUZZ_CHECK(in != nullptr);

  // Exactly the declared size on the heap, so a write past it is caught.
  std::unique_ptr<char[]> storage(new char[k_line_bytes]);
  auto& line = *reinterpret_cast<char(*)[k_line_bytes]>(storage.get());

  for (const Expected& want : expected_lines({bytes.get(), size})) {
    size_t length = ~size_t{0};
    LineRead got = read_line(in, line, length);
    FUZZ_CHECK(got == want.kind);
    if (got == LineRead::too_long) {  // nothing of an over-long line is handed on
      FUZZ_CHECK(length == 0);
      FUZZ_CHECK(line[0] == '\0');
      continue;
    }
    FUZZ_CHECK(length == want.text.size());
    FUZZ_CHECK(memcmp(line, want.text.data(), length) == 0);
    FUZZ_CHECK(line[length] == '\0');
  }
  size_t length = 0;
  FUZZ_CHECK(read_line(in, line, length) == LineRead::end);
  FUZZ_CHECK(read_line(in, line, length) == LineRead::end);
  fclose(in);
  return 0;
}
