// The event texts: every JSON object the program sends to the host that is not
// a fixed text of the header, and the escaper that makes outside text safe.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/protocol.h"

void jesc(const char* src, char* out, size_t cap) {
  size_t pos = 0;
  for (const char* p = src; *p;) {
    auto b = static_cast<unsigned char>(*p);
    bool cut = false;
    size_t n = b < 0x80 ? 1 : utf8_char_at(p, cut);
    if (cut) break;  // src ends inside a character: the rest of it is not there
    // Room for the longest escape and the zero after each byte written.
    if (pos + 7 + (n > 1 ? n - 1 : 0) >= cap) break;
    if (b == '"' || b == '\\') {
      out[pos++] = '\\';
      out[pos++] = static_cast<char>(b);
    } else if (b < 0x20) {
      snprintf(out + pos, 7, "\\u%04x", b);
      pos += 6;
    } else if (n == 0) {
      // A stray byte: the event must stay valid UTF-8 and valid JSON.
      memcpy(out + pos, "\\ufffd", 6);
      pos += 6;
      n = 1;
    } else {
      memcpy(out + pos, p, n);
      pos += n;
    }
    p += n;
  }
  out[pos] = '\0';
}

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

const char* ev_opened(char* out, int32_t gen, const char* how, const char* name_escaped, const char* backend,
                      unsigned rate, unsigned channels, unsigned device_rate, unsigned device_channels, double ms) {
  snprintf(out, k_opened_cap,
           R"({"ev":"opened","gen":%d,"how":"%s","name":"%s","backend":"%s","rate":%u,"channels":%u,)"
           R"("deviceRate":%u,"deviceChannels":%u,"ms":%.1f})",
           gen, how, name_escaped, backend, rate, channels, device_rate, device_channels, ms);
  return out;
}

const char* ev_closed(char* out, const char* why) {
  snprintf(out, k_closed_cap, R"({"ev":"closed","why":"%s"})", why);
  return out;
}

const char* ev_held(char* out, bool open, double ms) {
  snprintf(out, k_held_cap, R"({"ev":"held","open":%s,"ms":%.0f})", open ? "true" : "false", request_ms(ms));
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

char* ev_devices(const ma_device_info* infos, uint32_t count) {
  // Sized once from the count: an entry never takes more than 1300 bytes.
  size_t cap = count * k_list_entry_bytes + 64;
  auto* text = static_cast<char*>(malloc(cap));
  if (!text) return nullptr;
  size_t len = static_cast<size_t>(snprintf(text, cap, R"({"ev":"devices","list":[)"));
  for (uint32_t i = 0; i < count; ++i) {
    // The id is text for this backend; terminate it in a copy in case the
    // library filled all of its bytes.
    char id[sizeof(ma_device_id) + 1];
    memcpy(id, &infos[i].id, sizeof(ma_device_id));
    id[sizeof(ma_device_id)] = '\0';
    char id_esc[k_esc_name_cap];
    char name_esc[k_esc_name_cap];
    jesc(id, id_esc, sizeof id_esc);
    jesc(infos[i].name, name_esc, sizeof name_esc);
    len += static_cast<size_t>(snprintf(text + len, cap - len, R"(%s{"id":"%s","name":"%s","default":%s})",
                                        i == 0 ? "" : ",", id_esc, name_esc,
                                        infos[i].isDefault ? "true" : "false"));
  }
  snprintf(text + len, cap - len, "]}");
  return text;
}
