// Reading request lines: only whole lines that fit, a longer one consumed and
// reported, never acted on.
//
// Main thread (the request loop); it reads the FILE given and keeps nothing
// between calls. No lock.
#pragma once

#include <cstddef>
#include <cstdio>

// One request line: at most 4094 bytes plus LF, zero-terminated.
constexpr size_t k_line_bytes = 4096;

enum class LineRead { line, too_long, end };

// Reads one request line from in into line (zero-terminated, its LF kept) and its
// byte count into length; a zero byte inside the line is kept and counted. A line
// longer than 4094 bytes plus LF is consumed up to its LF and reported as
// too_long, and nothing of it is in line. end: end of input or a read error.
LineRead read_line(FILE* in, char (&line)[k_line_bytes], size_t& length);
