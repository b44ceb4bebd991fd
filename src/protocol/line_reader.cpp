// Reading one request line, and only whole lines that fit.
#include "protocol/line_reader.h"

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
