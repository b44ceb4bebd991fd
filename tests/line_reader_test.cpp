// Unit tests of the line reader (protocol/line_reader.cpp) alone; the lines it
// hands to the request path are in requests_test.cpp.
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "protocol/line_reader.h"

using namespace std::string_literals;

namespace {

// read_line alone: what each call returns, and the bytes and count it leaves.
TEST(ReadLine, ReturnsEachLineWithItsLengthAndNothingOfAnOverlongOne) {
  struct Want {
    LineRead what;
    std::string text;
  };
  const std::string input = "ab\0c\n"s + std::string(5000, 'y') + "\n" + "last";
  const Want want[] = {
      {LineRead::line, "ab\0c\n"s},  // a zero byte is kept and counted
      {LineRead::too_long, ""},
      {LineRead::line, "last"},
      {LineRead::end, ""},
      {LineRead::end, ""},
  };
  std::unique_ptr<FILE, int (*)(FILE*)> in(tmpfile(), fclose);
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(fwrite(input.data(), 1, input.size(), in.get()), input.size());
  rewind(in.get());
  char buf[k_line_bytes];
  for (const Want& w : want) {
    size_t n = 99;
    EXPECT_EQ(read_line(in.get(), buf, n), w.what);
    EXPECT_EQ(std::string(buf, n), w.text);
    EXPECT_EQ(buf[n], '\0') << "always zero-terminated";
  }
}

}  // namespace
