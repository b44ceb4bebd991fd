// Host side of pemble-mic's stdout stream, for the end-to-end tests, the
// benchmarks and the demo tool: start the program as a child, send it request
// lines, decode and check every frame it writes, and analyse the audio.
//
// Nothing here blocks without a deadline: every wait is a poll() bounded by the
// caller's timeout, and a Proc reaps its child (killing it if needed) when it is
// finished or destroyed, so a failing test never leaves a process behind.
//
// Stream format (stdout of the child, nothing between frames):
//   byte 0      marker 0xA5
//   byte 1      kind: 'S' (status) or 'A' (audio)
//   bytes 2..5  uint32 LE length L of what follows the 6-byte header
//   status      L bytes of one compact JSON object whose first member is "ev"
//   audio       int32 LE generation, then L-4 bytes of float32 LE mono samples
//               at 16 kHz, 1..4096 samples per frame
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// ---- The child process ------------------------------------------------------

struct Proc {
  pid_t pid = -1;     // the child; it leads its own process group
  int in_fd = -1;     // our write end of its stdin
  int out_fd = -1;    // our read end of its stdout
  int err_fd = -1;    // our read end of its stderr
  bool out_eof = false;  // stdout reached end of file (or we closed it)
  bool err_eof = false;
  std::vector<uint8_t> pending;  // stdout bytes read but not yet decoded
  uint64_t consumed = 0;         // stdout bytes decoded into frames so far
  std::string err_text;          // everything read from its stderr so far
  std::string fault;             // first protocol fault; once set, sticks
  std::string last_error;        // why the last helper that failed did
  std::optional<int> exit_code;  // once reaped: exit status, or 128 + signal
  // When set, only read_frame() reads stdout; otherwise the other helpers also
  // drain it into `pending` while they wait, so a child blocked writing can never
  // deadlock a test. Set it to build up back-pressure on purpose.
  bool stall_output = false;

  Proc() = default;
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  Proc(Proc&& o) noexcept;
  Proc& operator=(Proc&& o) noexcept;
  ~Proc();
};

// Starts exe (a path, or a name looked up in PATH) with args (argv[1..]) and
// stdin, stdout and stderr on pipes. The environment is ours with `env` applied:
// "K=V" sets or overrides K, a bare "K" removes it. The child gets default
// signal dispositions and an empty signal mask whatever ours are, and its own
// process group. Returns false (reason in last_error) if exe cannot be run.
// Ignores SIGPIPE in this process, so writes to a dead child fail with EPIPE.
bool spawn(Proc& p, const std::string& exe, const std::vector<std::string>& args,
           const std::vector<std::string>& env = {});

// Writes line plus '\n' (unless it already ends with one). Waits at most
// timeout_ms for the pipe to take it all, reading stderr (and stdout, see
// stall_output) meanwhile. False on EPIPE, another error or timeout.
bool send_line(Proc& p, std::string_view line, int timeout_ms = 5000);
// Writes exactly these bytes; otherwise as send_line.
bool send_raw(Proc& p, std::string_view bytes, int timeout_ms = 5000);

void close_input(Proc& p);   // the child sees end of file on stdin
void close_output(Proc& p);  // drops our end of its stdout (its writes get EPIPE)

bool send_signal(Proc& p, int sig);  // to the child only, while it runs

// Waits at most timeout_ms for the child to exit; returns its exit code, or 128
// + the signal that ended it; nullopt on timeout. Once it has exited, whatever
// else is left in its process group is killed. Drains stderr (and stdout unless
// stall_output) while waiting, and takes in what those pipes still hold after.
std::optional<int> wait_exit(Proc& p, int timeout_ms);

// SIGKILL to the child's process group, then reaps the child.
void kill_hard(Proc& p);

// Closes stdin, gives the child grace_ms to exit by itself, kills it if it has
// not, reaps it and closes every descriptor. The destructor does finish(p, 0).
void finish(Proc& p, int grace_ms = 0);

// Reads whatever the child has written on stderr by now without waiting and
// returns everything captured so far (p.err_text).
const std::string& drain_stderr(Proc& p);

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
// text (also kept in p.fault) names the stream offset and the check that failed.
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
// p.last_error and p.fault).
bool wait_event(Proc& p, const std::string& ev, nlohmann::json& out, int timeout_ms,
                std::vector<Frame>* seen = nullptr);

// Reads and checks every frame up to end of file within timeout_ms overall,
// appending them to frames. False (reason in *fault and p.last_error) on
// timeout or fault.
bool read_to_eof(Proc& p, std::vector<Frame>& frames, int timeout_ms, std::string* fault = nullptr);

// The samples of the audio frames, in order; only generation *gen if given.
std::vector<float> collect_audio(const std::vector<Frame>& frames, std::optional<int32_t> gen = std::nullopt);

// ---- Audio analysis ---------------------------------------------------------

// The frequency of the strongest tone between lo_hz and hi_hz (hi_hz <= 0: up
// to rate/2): a Hann-windowed FFT finds the peak, then the windowed spectrum is
// searched around it, which puts a clean tone over 0.5 s within ~0.01 Hz.
// 0 for an empty or silent signal.
double dominant_frequency(std::span<const float> x, double rate = k_rate, double lo_hz = 20,
                          double hi_hz = 0);

// Amplitude of a sinusoid at hz in x (Hann-windowed DFT at exactly hz, scaled
// so that A*sin(...) gives about A when x holds many periods).
double tone_amplitude(std::span<const float> x, double hz, double rate = k_rate);

double rms(std::span<const float> x);

// Normalised cross-correlation: for each lag in [-max_lag, max_lag] the cosine
// similarity of a[n] and b[n + lag] over the samples where both exist. Returns
// the largest value (signed: an inverted copy gives about -1, not 1) and its lag;
// a positive lag means b runs late. max_lag < 0 means half the shorter signal.
struct Xcorr {
  double peak = 0;
  long lag = 0;
};
Xcorr xcorr_max(std::span<const float> a, std::span<const float> b, long max_lag = -1);

// A sine wave: amp * sin(2 pi hz t + phase), `seconds` long.
std::vector<float> make_sine(double hz, double seconds, double amp = 0.5, double rate = k_rate,
                             double phase = 0);

// Linear-interpolation resampler; the result has round(n * to / from) samples.
std::vector<float> resample(std::span<const float> x, int from_rate, int to_rate);

// ---- WAV files --------------------------------------------------------------

enum class WavFormat { pcm16, float32 };

// Writes mono samples; pcm16 clamps to [-1, 1] and rounds.
bool write_wav(const std::string& path, std::span<const float> samples, int rate = k_rate,
               WavFormat format = WavFormat::float32);
// Mono 16 kHz float32.
bool write_wav_16k(const std::string& path, std::span<const float> samples);

struct Wav {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;  // mono: the channels averaged
};
// Reads PCM 8/16/24/32-bit or float 32/64-bit WAV (plain or extensible header),
// any rate and channel count. False (reason in *err) if the file is not one.
bool read_wav(const std::string& path, Wav& out, std::string* err = nullptr);

}  // namespace host
