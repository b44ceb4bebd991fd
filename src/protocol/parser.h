// The request parser: one request line of flat JSON into a Request, and the
// JSON string decoder it reads names and values with (jstr).
//
// Main thread (the request loop), or any thread that owns its buffers: nothing
// here keeps state between calls, and no lock is taken.
#pragma once

#include <cstddef>
#include <cstdint>

// One parsed request line. Cleared before each line, so an absent member reads
// as empty or 0.
struct Request {
  char cmd[32];
  char id[520];
  char name[520];
  double gen;
  double ms;
  // The host wants "silent" and "sound" for the generation it opens: only the
  // word true asks.
  bool silence;
  // "bluetooth": false: the host asks that a default open avoid a Bluetooth
  // headset's microphone when another input exists; only the word false asks.
  bool no_bluetooth;
};

enum class Parsed { request, blank, not_command };

// Parses one zero-terminated line into rq (which the caller has cleared).
Parsed parse_request(const char* line, Request& rq);

// Decodes the JSON string literal whose opening quote is at p into out (cap
// bytes, zero-terminated; a unit that does not fit is dropped whole). Returns the
// position after the closing quote, or nullptr when p holds no valid literal.
const char* jstr(const char* p, char* out, size_t cap);

// The request generation: gen truncated toward zero, saturated to 32 bits, NaN 0.
int32_t request_gen(double gen);

// The request's ms made finite the same way: NaN 0, an infinity the largest
// double of its sign. The "held" reply and the warm-window deadline both use it.
double request_ms(double ms);
