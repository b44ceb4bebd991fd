// Reading one request line and handing it on.
#include <cstring>

#include "output/output.h"
#include "protocol/protocol.h"

namespace {

char line[k_line_bytes];  // main thread only; reused for every line

}  // namespace

LineRead read_line(FILE* in, char (&buf)[k_line_bytes], size_t& length) {
  // Count the bytes as they are read rather than measuring the text after: a
  // zero byte inside a line must not hide that the line did not fit, or its
  // tail would be taken for a request of its own.
  size_t n = 0;
  int c = EOF;
  while (n < k_line_bytes - 1 && (c = getc(in)) != EOF) {
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  length = n;
  if (n == 0) return LineRead::end;  // end of input or a read error
  if (n == k_line_bytes - 1 && buf[n - 1] != '\n') {
    // The line did not fit: skip the rest of it so that none of it is read as a line.
    while ((c = getc(in)) != EOF && c != '\n') {
    }
    buf[0] = '\0';
    length = 0;
    return LineRead::too_long;
  }
  return LineRead::line;
}

bool handle_next_line(FILE* in) {
  size_t n = 0;
  LineRead got = read_line(in, line, n);
  if (got != LineRead::end) status_wait_room();
  switch (got) {
    case LineRead::end: return false;
    case LineRead::too_long: status_error(0, "command", -2, "line too long"); return true;
    case LineRead::line: break;
  }
  Request rq{};
  switch (parse_request(line, rq)) {
    case Parsed::request: return dispatch(rq);
    case Parsed::blank: return true;
    case Parsed::not_command: status_error(0, "command", -2, "not a command"); return true;
  }
  return true;
}
