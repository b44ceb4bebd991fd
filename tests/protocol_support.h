// What the unit tests of the protocol and of the request path share: the
// parser's outcomes as words in failure messages, the numbers and characters
// their tables are made of, and the names their cases print as.
#pragma once

#include <cstddef>
#include <limits>
#include <ostream>
#include <string>

#include "protocol/parser.h"

// Readable outcomes in failure messages.
inline void PrintTo(Parsed p, std::ostream* os) {
  switch (p) {
    case Parsed::request: *os << "request"; return;
    case Parsed::blank: *os << "blank"; return;
    case Parsed::not_command: *os << "not_command"; return;
  }
  *os << "Parsed(" << static_cast<int>(p) << ")";
}

namespace protocol_unit {

inline constexpr double k_inf = std::numeric_limits<double>::infinity();
inline constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();

inline std::string repeat(const std::string& s, size_t n) {
  std::string r;
  for (size_t i = 0; i < n; ++i) r += s;
  return r;
}

inline const std::string k_e_acute = "\xC3\xA9";          // é, 2 bytes
inline const std::string k_euro = "\xE2\x82\xAC";         // €, 3 bytes
inline const std::string k_mic = "\xF0\x9F\x8E\xA4";      // 🎤, 4 bytes
inline const std::string k_grin = "\xF0\x9F\x98\x80";     // 😀, 4 bytes (U+1F600)

// Table cases print as their name in failure messages.
template <class Case>
void print_label(const Case& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace protocol_unit
