// Reading one request line and handing it on.
#include <cstring>

#include "protocol/protocol.h"

namespace {

char line[4096];  // main thread only; reused for every line

}  // namespace

bool handle_next_line(FILE* in) {
  if (!fgets(line, sizeof line, in)) return false;  // end of input or a read error
  size_t n = strlen(line);
  if (n == sizeof line - 1 && line[n - 1] != '\n') {
    // The line did not fit: skip the rest of it and report it once.
    int c;
    while ((c = fgetc(in)) != EOF && c != '\n') {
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
