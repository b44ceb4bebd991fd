// pemble-mic's stdout stream, decoded and checked frame by frame.
//
// Stream format (stdout of the child, nothing between frames):
//   byte 0      marker 0xA5
//   byte 1      kind: 'S' (status) or 'A' (audio)
//   bytes 2..5  uint32 LE length L of what follows the 6-byte header
//   status      L bytes of one compact JSON object whose first member is "ev"
//   audio       int32 LE generation, then L-4 bytes of float32 LE mono samples
//               at 16 kHz, 1..4096 samples per frame
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"

namespace host {

// ---- Stream constants -------------------------------------------------------

inline constexpr uint8_t k_marker = 0xA5;
inline constexpr uint8_t k_kind_status = 0x53;  // 'S'
inline constexpr uint8_t k_kind_audio = 0x41;   // 'A'
inline constexpr size_t k_header_bytes = 6;
inline constexpr uint32_t k_max_samples = 4096;
inline constexpr uint32_t k_min_audio_length = 4 + 4;                  // gen + one sample
inline constexpr uint32_t k_max_audio_length = 4 + 4 * k_max_samples;  // 16388
// A status text longer than this is taken as a corrupt length, not an event.
inline constexpr uint32_t k_max_status_length = 1u << 20;
inline constexpr int k_rate = 16000;
// ---- Frames -----------------------------------------------------------------

struct Frame {
  uint8_t kind = 0;            // k_kind_status or k_kind_audio
  int32_t gen = 0;             // audio only
  std::string text;            // status only: the JSON text, byte for byte
  std::vector<float> samples;  // audio only
  uint32_t length = 0;         // L from the header
  bool is_status() const { return kind == k_kind_status; }
  bool is_audio() const { return kind == k_kind_audio; }
};

enum class Read { frame, timeout, eof, fault };
const char* to_string(Read r);

// Decodes the next frame from the child's stdout, waiting at most timeout_ms
// (0: only what is already readable). Every frame is checked in full; a status
// frame must be valid UTF-8, compact JSON, one object, first member "ev" with a
// non-empty string value, and no duplicate member names. Faults are reported as
// soon as the bytes that show them arrive (a bad marker does not wait for a
// header, a bad length does not wait for its payload). A partial frame at end of
// file is a fault; end of file between frames is Read::eof. After a fault the
// stream cannot be trusted: every later call returns the same fault. The fault
// text (also kept in p.fault()) names the stream offset and the check that failed.
Read read_frame(Proc& p, Frame& f, int timeout_ms, std::string* fault = nullptr);

// The decoder itself, for a byte buffer: `used` is set to the bytes the frame
// took. need_more means nothing is wrong so far but the frame is incomplete.
// `offset` is only used to word the fault.
enum class Parse { frame, need_more, fault };
Parse parse_frame(std::span<const uint8_t> data, Frame& f, size_t& used, std::string& fault,
                  uint64_t offset = 0);

// Encoders for the same format (for fake children and decoder tests).
std::string encode_status(std::string_view json_text);
std::string encode_audio(int32_t gen, std::span<const float> samples);

// The parsed event of a status frame; throws std::invalid_argument for audio.
nlohmann::json event(const Frame& f);

// Short description for test messages: `S {"ev":...}` or `A gen=3 n=160`.
std::string describe(const Frame& f);

// Reads frames until a status frame whose "ev" is `ev` arrives, within
// timeout_ms overall; out gets that event. Every frame read (the matching one
// last) is appended to *seen. False on timeout, end of file or fault (see
// p.last_error() and p.fault()).
bool wait_event(Proc& p, const std::string& ev, nlohmann::json& out, int timeout_ms,
                std::vector<Frame>* seen = nullptr);

// Reads and checks every frame up to end of file within timeout_ms overall,
// appending them to frames. False (reason in *fault and p.last_error()) on
// timeout or fault.
bool read_to_eof(Proc& p, std::vector<Frame>& frames, int timeout_ms, std::string* fault = nullptr);

// The samples of the audio frames, in order; only generation *gen if given.
std::vector<float> collect_audio(const std::vector<Frame>& frames, std::optional<int32_t> gen = std::nullopt);

}  // namespace host
