// The control protocol as text: request lines in, JSON event texts out. It
// knows nothing of devices or of the output stream: what a request does is the
// request handlers' business, and how an event travels is the writer's.
//
// Reading and parsing run on the main thread; the escaper and the event
// formatters are reentrant and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <miniaudio.h>

#include "protocol/version.h"

// ---- Requests -------------------------------------------------------------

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

// One request line: at most 4094 bytes plus LF, zero-terminated.
constexpr size_t k_line_bytes = 4096;

enum class LineRead { line, too_long, end };

// Reads one request line from in into line (zero-terminated, its LF kept) and its
// byte count into length; a zero byte inside the line is kept and counted. A line
// longer than 4094 bytes plus LF is consumed up to its LF and reported as
// too_long, and nothing of it is in line. end: end of input or a read error.
LineRead read_line(FILE* in, char (&line)[k_line_bytes], size_t& length);

// ---- Events ---------------------------------------------------------------

// Buffer sizes of the formatted events; text beyond a buffer is cut.
constexpr size_t k_hello_cap = 300;
constexpr size_t k_error_cap = 512;
constexpr size_t k_opened_cap = 1400;
constexpr size_t k_closed_cap = 200;
// Room for the longest whole number a double prints as (309 digits and a sign),
// so no hold, however long, is cut mid-number.
constexpr size_t k_held_cap = 400;
constexpr size_t k_synced_cap = 80;
constexpr size_t k_first_audio_cap = 160;
constexpr size_t k_esc_name_cap = 600;  // escaped device names and ids
constexpr size_t k_esc_msg_cap = 256;   // escaped error messages
constexpr size_t k_list_entry_bytes = 1300;  // per device in the "devices" reply

// The program's version, as the project states it (protocol/version.h is generated).
inline constexpr char k_version[] = PEMBLE_VERSION;
// The audio library's release this program was compiled with, from its header.
inline constexpr char k_miniaudio_version[] = MA_VERSION_STRING;
inline constexpr int k_out_rate = 16000;

// The code of every error of stage "command": a request the program cannot take.
inline constexpr int32_t k_code_command = -2;

inline constexpr char k_ev_context_error[] =
    R"({"ev":"error","gen":0,"stage":"context","code":-1,"msg":"no audio backend"})";
inline constexpr char k_ev_not_open[] = R"({"ev":"closed","why":"not open"})";
inline constexpr char k_ev_overflow[] = R"({"ev":"overflow"})";
inline constexpr char k_ev_stopped[] = R"({"ev":"stopped"})";
inline constexpr char k_ev_device_changed[] = R"({"ev":"device-changed"})";

// Escapes src for a JSON string into out (cap bytes, zero-terminated). Stops
// before an escape that would not leave room for the longest escape and the
// zero, and never ends the text inside a UTF-8 character. The output is always
// valid UTF-8: a byte that starts no valid character becomes \ufffd, and a
// character that src itself ends inside is left out.
void jesc(const char* src, char* out, size_t cap);

// Length of the longest prefix of s[0..n) that does not end inside a UTF-8
// character (a lead byte whose continuation bytes are cut off).
size_t utf8_whole_prefix(const char* s, size_t n);

// Bytes of the valid UTF-8 character at the zero-terminated s (1 to 4), or 0
// when they are not one; cut tells a character the text ends inside.
size_t utf8_char_at(const char* s, bool& cut);

// Copies the zero-terminated src into dst (cap bytes), cut to fit, zero-terminated.
inline void copy_text(char* dst, size_t cap, const char* src) {
  size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Each formatter writes one event into out (its cap above) and returns out.
const char* ev_hello(char* out, const char* backend);
const char* ev_error(char* out, int32_t gen, const char* stage, int32_t code, const char* msg_escaped);
const char* ev_opened(char* out, int32_t gen, const char* how, const char* name_escaped, const char* backend,
                      unsigned rate, unsigned channels, unsigned device_rate, unsigned device_channels, double ms);
const char* ev_closed(char* out, const char* why);
const char* ev_held(char* out, bool open, double ms);
const char* ev_synced(char* out, int32_t gen);
const char* ev_first_audio(char* out, int32_t gen, double ms);
// "silent": gen's audio has been exact zeros for a second; "sound": the first
// sample that is not, after a "silent".
constexpr size_t k_silence_cap = 64;
const char* ev_silent(char* out, int32_t gen);
const char* ev_sound(char* out, int32_t gen);

// The "devices" reply for count devices as the audio library lists them, in a
// buffer of count x 1300 + 64 bytes that the caller frees; null without memory.
char* ev_devices(const ma_device_info* infos, uint32_t count);
