// The event texts: every JSON object the program sends the host as a status
// frame, as fixed texts or formatted into the caller's buffer. How an event
// travels is the writer's business (status/status.h queues it).
//
// Reentrant: any thread may format into a buffer of its own; no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/version.h"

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
inline constexpr int k_out_rate = 16000;

// The code of every error of stage "command": a request the program cannot take.
inline constexpr int32_t k_code_command = -2;

inline constexpr char k_ev_context_error[] =
    R"({"ev":"error","gen":0,"stage":"context","code":-1,"msg":"no audio backend"})";
inline constexpr char k_ev_not_open[] = R"({"ev":"closed","why":"not open"})";
inline constexpr char k_ev_overflow[] = R"({"ev":"overflow"})";
inline constexpr char k_ev_stopped[] = R"({"ev":"stopped"})";
inline constexpr char k_ev_device_changed[] = R"({"ev":"device-changed"})";

// Each formatter writes one event into out (its cap above) and returns out.
const char* ev_hello(char* out, const char* backend);
const char* ev_error(char* out, int32_t gen, const char* stage, int32_t code, const char* msg_escaped);
const char* ev_opened(char* out, int32_t gen, const char* how, const char* name_escaped, const char* transport,
                      const char* backend, unsigned rate, unsigned channels, unsigned device_rate,
                      unsigned device_channels, double ms);
const char* ev_closed(char* out, const char* why);
// ms as the request gave it, made finite by request_ms (protocol/parser.h).
const char* ev_held(char* out, bool open, double ms);
const char* ev_synced(char* out, int32_t gen);
const char* ev_first_audio(char* out, int32_t gen, double ms);
// "silent": gen's audio has been digital silence (zeros, subnormals) for a second; "sound": the first
// sample that is not, after a "silent".
constexpr size_t k_silence_cap = 64;
const char* ev_silent(char* out, int32_t gen);
const char* ev_sound(char* out, int32_t gen);
