// The event texts: every JSON object the program sends to the host that is not
// a fixed text of the header.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/devices.h"  // the library release hello reports
#include "protocol/events.h"

const char* ev_hello(char* out, const char* backend) {
  snprintf(out, k_hello_cap, R"({"ev":"hello","version":"%s","miniaudio":"%s","backend":"%s","rate":%d})", k_version,
           k_miniaudio_version, backend, k_out_rate);
  return out;
}

const char* ev_error(char* out, int32_t gen, const char* stage, int32_t code, const char* msg_escaped) {
  snprintf(out, k_error_cap, R"({"ev":"error","gen":%d,"stage":"%s","code":%d,"msg":"%s"})", gen, stage, code,
           msg_escaped);
  return out;
}

const char* ev_opened(char* out, int32_t gen, const char* how, const char* name_escaped, const char* transport,
                      const char* backend, unsigned rate, unsigned channels, unsigned device_rate,
                      unsigned device_channels, double ms) {
  snprintf(out, k_opened_cap,
           R"({"ev":"opened","gen":%d,"how":"%s","name":"%s","transport":"%s","backend":"%s","rate":%u,)"
           R"("channels":%u,"deviceRate":%u,"deviceChannels":%u,"ms":%.1f})",
           gen, how, name_escaped, transport, backend, rate, channels, device_rate, device_channels, ms);
  return out;
}

const char* ev_closed(char* out, const char* why) {
  snprintf(out, k_closed_cap, R"({"ev":"closed","why":"%s"})", why);
  return out;
}

const char* ev_held(char* out, bool open, double ms) {
  snprintf(out, k_held_cap, R"({"ev":"held","open":%s,"ms":%.0f})", open ? "true" : "false", ms);
  return out;
}

const char* ev_synced(char* out, int32_t gen) {
  snprintf(out, k_synced_cap, R"({"ev":"synced","gen":%d})", gen);
  return out;
}

const char* ev_first_audio(char* out, int32_t gen, double ms) {
  snprintf(out, k_first_audio_cap, R"({"ev":"first-audio","gen":%u,"ms":%.1f})", static_cast<uint32_t>(gen), ms);
  return out;
}

const char* ev_silent(char* out, int32_t gen) {
  snprintf(out, k_silence_cap, R"({"ev":"silent","gen":%d})", gen);
  return out;
}

const char* ev_sound(char* out, int32_t gen) {
  snprintf(out, k_silence_cap, R"({"ev":"sound","gen":%d})", gen);
  return out;
}
