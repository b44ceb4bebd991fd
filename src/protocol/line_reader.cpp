// Reading one request line and handing it on.
#include <cstring>

#include "protocol/protocol.h"

namespace {

char line[4096];  // main thread only; reused for every line

}  // namespace

bool handle_next_line(FILE* in) {
  // Count the bytes as they are read rather than measuring the text after: a
  // zero byte inside a line must not hide that the line did not fit, or its
  // tail would be taken for a request of its own.
  size_t n = 0;
  int c = EOF;
  while (n < sizeof line - 1 && (c = getc(in)) != EOF) {
    line[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (n == 0) return false;  // end of input or a read error
  line[n] = '\0';
  if (n == sizeof line - 1 && line[n - 1] != '\n') {
    // The line did not fit: skip the rest of it and report it once.
    while ((c = getc(in)) != EOF && c != '\n') {
    }
    status_error(0, "command", -2, "line too long");
    return true;
  }
  Request rq{};
  switch (parse_request(line, rq)) {
    case Parsed::request: return dispatch(rq);
    case Parsed::blank: return true;
    case Parsed::not_command: status_error(0, "command", -2, "not a command"); return true;
  }
  return true;
}
