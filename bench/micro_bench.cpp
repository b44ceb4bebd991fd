// The hot paths, in-process: what the capture callback does per 10 ms record,
// what the writer does to turn records into frames, and the per-request and
// per-event work of the protocol. Frames go to a write that discards them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "capture/callbacks.h"
#include "output/output.h"
#include "platform/wake_sem.h"
#include "protocol/events.h"
#include "protocol/json.h"
#include "protocol/parser.h"
#include "ring/ring.h"

namespace {

constexpr uint32_t k_record_frames = 160;  // one 10 ms callback at 16 kHz
constexpr int32_t k_gen = 1;               // one generation throughout: "first-audio" is written once

float samples[k_record_frames];
uint64_t write_calls = 0;

ssize_t discard_write(int, const iovec* iov, int n) {
  benchmark::DoNotOptimize(iov);
  ++write_calls;
  size_t total = 0;
  for (int i = 0; i < n; ++i) total += iov[i].iov_len;
  return static_cast<ssize_t>(total);
}

// Process-wide state the program sets up in main and run_protocol.
void setup_once() {
  static bool done = [] {
    wake_sem_create();
    if (!ring_alloc()) abort();
    set_frame_output(-1, discard_write);
    for (uint32_t i = 0; i < k_record_frames; ++i) samples[i] = 0.25f * static_cast<float>(i % 64) / 64.0f;
    streaming_start(k_gen);
    return true;
  }();
  (void)done;
}

// The consumer catches up at once: everything written so far counts as read.
void ring_consume_all() { ring_reset(ring_published()); }

// Records fit the 4 MiB ring about 6400 times; the reader catches up well before that.
constexpr uint64_t k_catch_up_every = 4096;

// Items are records (10 ms callbacks), requests or events; bytes are what they carry.
void set_rates(benchmark::State& state, int64_t items, int64_t bytes) {
  state.SetItemsProcessed(state.iterations() * items);
  state.SetBytesProcessed(state.iterations() * bytes);
}

// ---- capture side -----------------------------------------------------------

// The whole data callback for one record while streaming: beat, stamp check,
// append, wake the writer. Nobody waits on the semaphore here: its count just
// grows, far below its limit in a run of seconds.
void BM_on_data(benchmark::State& state) {
  setup_once();
  ring_consume_all();
  uint64_t n = 0;
  for (auto _ : state) {
    on_data(nullptr, nullptr, samples, k_record_frames);
    if (++n % k_catch_up_every == 0) ring_consume_all();
  }
  ring_consume_all();
  set_rates(state, 1, k_record_frames * 4);
}
BENCHMARK(BM_on_data);

void BM_ring_append(benchmark::State& state) {
  setup_once();
  ring_consume_all();
  uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring_append(k_gen, samples, k_record_frames));
    if (++n % k_catch_up_every == 0) ring_consume_all();
  }
  ring_consume_all();
  set_rates(state, 1, k_record_frames * 4);
}
BENCHMARK(BM_ring_append);

// ---- writer side ------------------------------------------------------------

// drain() of N records already in the ring. The ring keeps its bytes after they
// are read, so putting the counters back hands the same N records back each time.
void BM_drain(benchmark::State& state) {
  setup_once();
  auto records = static_cast<uint64_t>(state.range(0));
  ring_consume_all();
  uint64_t start = ring_published();
  for (uint64_t i = 0; i < records; ++i) ring_append(k_gen, samples, k_record_frames);
  const uint64_t end = ring_published();
  drain();  // writes the generation's "first-audio" once, outside the timing
  write_calls = 0;
  for (auto _ : state) {
    ring_reset(start, end);
    if (drain() != 0) state.SkipWithError("drain failed");
  }
  state.counters["writes/iter"] =
      benchmark::Counter(static_cast<double>(write_calls), benchmark::Counter::kAvgIterations);
  set_rates(state, static_cast<int64_t>(records), static_cast<int64_t>(records * k_record_frames * 4));
}
BENCHMARK(BM_drain)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// BM_drain for a generation whose open asked for "silent" and "sound", so that
// the drain counts exact zeros: in sound (the usual case, settled at each
// record's last sample) and in a muted microphone's zeros (every sample looked
// at). Compare with BM_drain of the same records.
void BM_drain_silence(benchmark::State& state) {
  setup_once();
  auto records = static_cast<uint64_t>(state.range(0));
  const bool muted = state.range(1) != 0;
  static const float zeros[k_record_frames] = {};
  silence_ask(k_gen, true);
  drain_forget_gen();  // the generation is met anew, and its ask looked up
  ring_consume_all();
  uint64_t start = ring_published();
  for (uint64_t i = 0; i < records; ++i) ring_append(k_gen, muted ? zeros : samples, k_record_frames);
  const uint64_t end = ring_published();
  drain();  // "first-audio" once, outside the timing
  write_calls = 0;
  for (auto _ : state) {
    ring_reset(start, end);
    if (drain() != 0) state.SkipWithError("drain failed");
  }
  state.counters["writes/iter"] =
      benchmark::Counter(static_cast<double>(write_calls), benchmark::Counter::kAvgIterations);
  set_rates(state, static_cast<int64_t>(records), static_cast<int64_t>(records * k_record_frames * 4));
  // The benchmarks after this one drain a generation that asked nothing.
  silence_ask(k_gen, false);
  drain_forget_gen();
}
BENCHMARK(BM_drain_silence)->ArgNames({"records", "muted"})->ArgsProduct({{1, 10, 100, 1000}, {0, 1}});

// The same through a real pipe whose far end a thread reads and discards, as
// the host does: what the writer's system calls cost per frame.
void BM_drain_pipe(benchmark::State& state) {
  setup_once();
  int fds[2];
  if (pipe(fds) != 0) return state.SkipWithError("pipe failed");
  std::thread reader([fd = fds[0]] {
    char buf[65536];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  });
  set_frame_output(fds[1]);
  auto records = static_cast<uint64_t>(state.range(0));
  ring_consume_all();
  uint64_t start = ring_published();
  for (uint64_t i = 0; i < records; ++i) ring_append(k_gen, samples, k_record_frames);
  const uint64_t end = ring_published();
  for (auto _ : state) {
    ring_reset(start, end);
    if (drain() != 0) state.SkipWithError("drain failed");
  }
  set_frame_output(-1, discard_write);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  set_rates(state, static_cast<int64_t>(records), static_cast<int64_t>(records * k_record_frames * 4));
}
BENCHMARK(BM_drain_pipe)->Arg(1)->Arg(100);

// One event through the status queue and out as a frame.
void BM_status_flush(benchmark::State& state) {
  setup_once();
  char text[k_first_audio_cap];
  ev_first_audio(text, 42, 19.375);
  auto len = static_cast<int64_t>(strlen(text));
  for (auto _ : state) {
    status(text);
    if (flush_status() != 0) state.SkipWithError("flush failed");
  }
  set_rates(state, 1, len);
}
BENCHMARK(BM_status_flush);

// ---- protocol side ----------------------------------------------------------

// A request as handle_next_line handles it: a cleared Request, then the parse.
void BM_parse_request(benchmark::State& state, const char* line) {
  for (auto _ : state) {
    Request rq{};
    benchmark::DoNotOptimize(parse_request(line, rq));
    benchmark::DoNotOptimize(rq);
  }
  set_rates(state, 1, static_cast<int64_t>(strlen(line)));
}
BENCHMARK_CAPTURE(BM_parse_request, open, R"({"cmd":"open","gen":12,"id":"mic_main","name":"Test Microphone"})" "\n");
BENCHMARK_CAPTURE(BM_parse_request, hold, R"({"cmd":"hold","ms":2000})" "\n");
BENCHMARK_CAPTURE(BM_parse_request, sync, R"({"cmd":"sync","gen":7})" "\n");
BENCHMARK_CAPTURE(BM_parse_request, escaped_name,
                  R"({"cmd":"open","gen":3,"name":"Studio \"\u00c4\" \\ Mikrofon \u2013 \u65e5\u672c"})" "\n");

// A 255-byte device name, the longest the audio library hands out.
std::string name_255(bool special) {
  std::string s;
  const char* unit = special ? "Mic \"A\" \\ \xC3\x84\xE2\x80\x93\xE6\x97\xA5 " : "USB Microphone ";
  while (s.size() < 255) s += unit;
  s.resize(255);
  return s;
}

void BM_jesc(benchmark::State& state, bool special) {
  std::string name = name_255(special);
  char out[k_esc_name_cap];
  for (auto _ : state) {
    jesc(name.c_str(), out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  set_rates(state, 1, static_cast<int64_t>(name.size()));
}
BENCHMARK_CAPTURE(BM_jesc, ascii_255, false);
BENCHMARK_CAPTURE(BM_jesc, quotes_utf8_255, true);

}  // namespace

BENCHMARK_MAIN();
