// The request parser: one flat JSON object per line, six known members.
//
// It accepts a deliberately small subset of JSON (no nesting; strings, numbers
// and the words true, false, null) and ignores members it does not know, so a
// newer host can send more than this program reads.
#include "protocol/parser.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "protocol/json.h"

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* skip_ws(const char* p) {
  while (is_ws(*p)) ++p;
  return p;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at p, or -1.
long hex4(const char* p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hex_value(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

size_t utf8_encode(unsigned long cp, char* buf) {
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (cp >> 18));
  buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

const char* jstr(const char* p, char* out, size_t cap) {
  if (*p != '"') return nullptr;
  ++p;
  size_t n = 0;
  for (;;) {
    char unit[4];
    size_t len = 1;
    char c = *p;
    if (c == '\0') return nullptr;
    if (c == '"') {
      out[n] = '\0';
      return p + 1;
    }
    if (c != '\\') {
      unit[0] = c;
      ++p;
    } else {
      char e = p[1];
      switch (e) {
        case '"': case '/': case '\\': unit[0] = e; break;
        case 'b': unit[0] = '\b'; break;
        case 'f': unit[0] = '\f'; break;
        case 'n': unit[0] = '\n'; break;
        case 'r': unit[0] = '\r'; break;
        case 't': unit[0] = '\t'; break;
        case 'u': {
          long v = hex4(p + 2);
          if (v < 0) return nullptr;
          p += 6;
          unsigned long cp = static_cast<unsigned long>(v);
          // A high surrogate joins a directly following low one; a lone half is
          // encoded as if it were a code point, as the host sent it.
          if (v >= 0xD800 && v <= 0xDBFF && p[0] == '\\' && p[1] == 'u') {
            long w = hex4(p + 2);
            if (w >= 0xDC00 && w <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<unsigned long>(w - 0xDC00);
              p += 6;
            }
          }
          len = utf8_encode(cp, unit);
          break;
        }
        default: return nullptr;
      }
      if (e != 'u') p += 2;
    }
    if (n + len < cap) {
      memcpy(out + n, unit, len);
      n += len;
    }
  }
}

int32_t request_gen(double gen) {
  if (std::isnan(gen)) return 0;
  if (gen >= 2147483648.0) return INT32_MAX;
  if (gen <= -2147483649.0) return INT32_MIN;
  return static_cast<int32_t>(gen);  // truncates toward zero
}

double request_ms(double ms) {
  if (std::isnan(ms)) return 0;
  if (std::isinf(ms)) return ms > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
  return ms;
}

Parsed parse_request(const char* line, Request& rq) {
  auto reject = [line] {
    return *skip_ws(line) == '\0' ? Parsed::blank : Parsed::not_command;
  };
  const char* p = skip_ws(line);
  if (*p != '{') return reject();
  char key[32];
  char value[520];
  for (;;) {
    p = skip_ws(p + 1);  // past the '{' or ','
    if (*p == '}') break;
    p = jstr(p, key, sizeof key);
    if (!p) return reject();
    p = skip_ws(p);
    if (*p != ':') return reject();
    p = skip_ws(p + 1);
    if (*p == '"') {
      p = jstr(p, value, sizeof value);
      if (!p) return reject();
      if (strcmp(key, "cmd") == 0) copy_text(rq.cmd, sizeof rq.cmd, value);
      else if (strcmp(key, "id") == 0) copy_text(rq.id, sizeof rq.id, value);
      else if (strcmp(key, "name") == 0) copy_text(rq.name, sizeof rq.name, value);
    } else {
      char* end = nullptr;
      double v = strtod(p, &end);
      // Every word reads as the number 0 for gen and ms, as hosts have always
      // been told; silence and bluetooth are the members that tell the words apart.
      enum { number, word_true, word_false, word_other } kind = number;
      if (end != p) {
        p = end;
      } else if (strncmp(p, "true", 4) == 0 || strncmp(p, "null", 4) == 0) {
        v = 0;
        kind = *p == 't' ? word_true : word_other;
        p += 4;
      } else if (strncmp(p, "false", 5) == 0) {
        v = 0;
        kind = word_false;
        p += 5;
      } else {
        return reject();
      }
      if (strcmp(key, "gen") == 0) rq.gen = v;
      else if (strcmp(key, "ms") == 0) rq.ms = v;
      // A number is of the other kind here, and ignored as a string is: 1 is
      // no boolean, and a host that sends it has not asked the JSON way.
      else if (strcmp(key, "silence") == 0 && kind != number) rq.silence = kind == word_true;
      // Only the word false asks to avoid a Bluetooth default; any other value is as if absent.
      else if (strcmp(key, "bluetooth") == 0 && kind != number) rq.no_bluetooth = kind == word_false;
    }
    p = skip_ws(p);
    if (*p == '}') break;
    if (*p != ',') return reject();
  }
  if (rq.cmd[0] == '\0') return reject();
  return Parsed::request;
}
