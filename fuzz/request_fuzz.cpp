// Fuzzes the request parser and the string decoder with arbitrary line text.
//
// The text sits in a heap buffer of exactly its size plus the terminating zero,
// so AddressSanitizer catches any read past the terminator. jstr is compared
// with a model written from its contract (units dropped whole at the cap), and
// every accepted request must survive a round trip through its canonical form.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "protocol/parser.h"

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(const char* p, unsigned& v) {
  v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hex_digit(p[i]);  // a zero byte is no digit, so this stops at the end
    if (d < 0) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return true;
}

std::string utf8_of(unsigned cp) {
  std::string s;
  auto put = [&s](unsigned b) { s += static_cast<char>(b); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6)), put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12)), put(0x80 | ((cp >> 6) & 0x3F)), put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18)), put(0x80 | ((cp >> 12) & 0x3F)), put(0x80 | ((cp >> 6) & 0x3F)),
        put(0x80 | (cp & 0x3F));
  }
  return s;
}

// The literal at p as the contract describes it: the units it yields, in order,
// and where it ends; end is null when p holds no valid literal.
struct Literal {
  const char* end = nullptr;
  std::vector<std::string> units;
};

Literal model_literal(const char* p) {
  Literal lit;
  if (*p++ != '"') return lit;
  for (;;) {
    char c = *p;
    if (c == '\0') return Literal{};
    if (c == '"') {
      lit.end = p + 1;
      return lit;
    }
    if (c != '\\') {
      lit.units.emplace_back(1, c);
      ++p;
      continue;
    }
    const char e = p[1];
    const char* simple = strchr("\"/\\bfnrt", e);
    if (e != '\0' && simple) {
      static const char decoded[] = "\"/\\\b\f\n\r\t";
      lit.units.emplace_back(1, decoded[simple - "\"/\\bfnrt"]);
      p += 2;
      continue;
    }
    unsigned v = 0;
    if (e != 'u' || !read_hex4(p + 2, v)) return Literal{};
    p += 6;
    unsigned w = 0;
    if (v >= 0xD800 && v <= 0xDBFF && p[0] == '\\' && p[1] == 'u' && read_hex4(p + 2, w) && w >= 0xDC00 &&
        w <= 0xDFFF) {
      v = 0x10000 + ((v - 0xD800) << 10) + (w - 0xDC00);
      p += 6;
    }
    lit.units.push_back(utf8_of(v));
  }
}

// What jstr must write into a buffer of cap bytes: each unit that still fits
// beside the terminating zero.
std::string model_decode(const Literal& lit, size_t cap) {
  std::string out;
  for (const std::string& u : lit.units)
    if (out.size() + u.size() < cap) out += u;
  return out;
}

void check_jstr(const char* p, size_t left) {
  const Literal lit = model_literal(p);
  const size_t caps[] = {1, 2, 4, 7, 32, 520, left + 1};
  for (size_t cap : caps) {
    std::unique_ptr<char[]> out(new char[cap]);  // exactly cap bytes: any write past it is caught
    const char* end = jstr(p, out.get(), cap);
    FUZZ_CHECK(end == lit.end);
    if (!end) continue;
    const std::string want = model_decode(lit, cap);
    FUZZ_CHECK(memcmp(out.get(), want.data(), want.size()) == 0);
    FUZZ_CHECK(out[want.size()] == '\0');
  }
}

bool terminated(const char* field, size_t size) { return memchr(field, '\0', size) != nullptr; }

// A JSON string literal that jstr decodes back to exactly s.
std::string quote(const char* s) {
  std::string q = "\"";
  for (; *s; ++s) {
    auto b = static_cast<unsigned char>(*s);
    if (b == '"' || b == '\\') {
      q += '\\';
      q += static_cast<char>(b);
    } else if (b < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04X", b);
      q += esc;
    } else {
      q += static_cast<char>(b);
    }
  }
  return q + "\"";
}

std::string number(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.17g", v);  // exact for every double; inf and nan as strtod reads them
  return buf;
}

bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return memcmp(&a, &b, sizeof a) == 0;  // tells 0 from -0
}

int32_t model_gen(double gen) {
  if (std::isnan(gen)) return 0;
  double t = std::trunc(gen);
  if (t >= 2147483647.0) return INT32_MAX;
  if (t <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> line(new char[size + 1]);
  memcpy(line.get(), data, size);
  line[size] = '\0';
  const size_t text_len = strlen(line.get());  // a zero byte ends the text

  Request rq{};
  const Parsed got = parse_request(line.get(), rq);
  FUZZ_CHECK(terminated(rq.cmd, sizeof rq.cmd));
  FUZZ_CHECK(terminated(rq.id, sizeof rq.id));
  FUZZ_CHECK(terminated(rq.name, sizeof rq.name));

  size_t lead = 0;
  while (is_ws(line[lead])) ++lead;
  FUZZ_CHECK((got == Parsed::blank) == (lead == text_len));
  if (got == Parsed::request) {
    FUZZ_CHECK(line[lead] == '{');
    FUZZ_CHECK(rq.cmd[0] != '\0');
    // The record, written out canonically, parses back to itself.
    const std::string again = "{\"cmd\":" + quote(rq.cmd) + ",\"id\":" + quote(rq.id) + ",\"name\":" +
                              quote(rq.name) + ",\"gen\":" + number(rq.gen) + ",\"ms\":" + number(rq.ms) +
                              ",\"silence\":" + (rq.silence ? "true" : "false") + "}\n";
    Request back{};
    FUZZ_CHECK(parse_request(again.c_str(), back) == Parsed::request);
    FUZZ_CHECK(strcmp(back.cmd, rq.cmd) == 0);
    FUZZ_CHECK(strcmp(back.id, rq.id) == 0);
    FUZZ_CHECK(strcmp(back.name, rq.name) == 0);
    FUZZ_CHECK(same_double(back.gen, rq.gen));
    FUZZ_CHECK(same_double(back.ms, rq.ms));
    FUZZ_CHECK(back.silence == rq.silence);
  }
  // Only the word true asks (a line rejected part way keeps what it set before).
  FUZZ_CHECK(!rq.silence || strstr(line.get(), "true"));
  FUZZ_CHECK(request_gen(rq.gen) == model_gen(rq.gen));
  const double ms = request_ms(rq.ms);
  FUZZ_CHECK(std::isfinite(ms));
  if (std::isfinite(rq.ms)) FUZZ_CHECK(same_double(ms, rq.ms));

  // The decoder on its own, at the first few quotes of the text.
  int quotes = 0;
  for (const char* q = strchr(line.get(), '"'); q && quotes < 6; q = strchr(q + 1, '"'), ++quotes)
    check_jstr(q, text_len - static_cast<size_t>(q - line.get()));
  return 0;
}
