// What reaches the host through a real audio server (PulseAudio, or PipeWire
// through pipewire-pulse): tones at their frequency and level, speech as it was
// spoken, a long stream without a jump that keeps pace with the clock, and the
// audio a busy server held back.
//
// Every test ends by checking the whole stream it read (see e2e::StreamCheck) and,
// unless it ended the program itself, that a quit still ends it cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>
#include <thread>

#include "tone_check.h"
#include "stream_fixture.h"
#include "testbed.h"

namespace {

using host::Frame;
using host::Player;
using nlohmann::json;
using namespace std::string_literals;

using e2e::Clock;
using e2e::expect_capture_sources;
using e2e::joined;
using e2e::k_server_ms;
using e2e::ms_since;
using e2e::open_line;
using e2e::tones_everywhere;

class Capture : public e2e::StreamTest {
 protected:
  // Reads on until the last 0.1 s of gen's audio is silent.
  void await_silence(int32_t gen) {
    size_t from = log.size();
    auto start = Clock::now();
    for (;;) {
      std::vector<float> x = audio(gen, from);
      if (x.size() >= 1600 && host::rms(std::span<const float>(x).last(1600)) < 1e-4) return;
      int left = k_server_ms - static_cast<int>(ms_since(start));
      if (left <= 0 || !read_one(left)) break;
    }
    ADD_FAILURE() << "gen " << gen << " never fell silent";
  }
};

// ---- Signal fidelity ----------------------------------------------------------

TEST_F(Capture, TonesArriveAtTheirFrequencyAndLevelAfterExactSilence) {
  json opened = open_streaming(1);
  EXPECT_EQ(opened["gen"], 1);
  EXPECT_EQ(opened["how"], "default"s);
  EXPECT_EQ(opened["name"], "Test Microphone"s);
  EXPECT_EQ(opened["backend"], e2e::testbed_backend());
  EXPECT_EQ(opened["rate"], 16000);
  EXPECT_EQ(opened["channels"], 1);
  EXPECT_GT(opened["deviceRate"].get<int>(), 0);
  EXPECT_GT(opened["deviceChannels"].get<int>(), 0);
  EXPECT_GE(opened["ms"].get<double>(), 0);

  // Nothing plays yet: the feed renders zeros, which must arrive as zeros.
  std::vector<float> quiet = await_audio(1, 4800);
  EXPECT_LT(host::rms(quiet), 1e-4);

  struct Case {
    double hz;
    double amp;
  };
  const Case cases[] = {{440, 0.5}, {1000, 0.25}, {3000, 0.8}, {150, 0.1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hz) + " Hz at " + std::to_string(c.amp));
    size_t from = log.size();
    Player t = e2e::play_tone("mic_main", c.hz, 4, c.amp);
    // From where the tone starts (first loud sample), skip 0.2 s, then take 1 s.
    std::vector<float> x;
    size_t onset = 0;
    auto start = Clock::now();
    for (;;) {
      x = audio(1, from);
      auto it = std::find_if(x.begin(), x.end(), [&](float v) { return std::abs(v) > c.amp / 2; });
      onset = static_cast<size_t>(it - x.begin());
      if (it != x.end() && x.size() >= onset + 3200 + 16000) break;
      ASSERT_LT(ms_since(start), k_server_ms) << "the tone never arrived; " << x.size() << " samples";
      ASSERT_TRUE(read_one(k_server_ms)) << "no audio";
    }
    std::span<const float> w(x.data() + onset + 3200, 16000);
    EXPECT_NEAR(host::dominant_frequency(w), c.hz, 1.0);
    EXPECT_NEAR(host::tone_amplitude(w, c.hz), c.amp, 0.05 * c.amp);
    // All of the energy is in the tone: no noise, clicks or gaps.
    EXPECT_NEAR(host::rms(w), c.amp / std::sqrt(2.0), 0.05 * c.amp);
    t.stop();
    // The next tone starts from silence again.
    await_silence(1);
  }
}

TEST_F(Capture, SpokenPhraseMatchesTheWaveItWasMadeFrom) {
  open_streaming(3);
  size_t from = log.size();
  const std::string wav = e2e::testbed_dir() + "/phrase.wav";
  // Spoken in the background: the test keeps reading the program's output meanwhile.
  host::Proc speaker;
  ASSERT_TRUE(host::spawn(speaker, PEMBLE_TESTBED,
                          {"speak", e2e::testbed_dir(), "mic_main", "The quick brown fox jumps over the lazy dog.",
                           wav}))
      << speaker.last_error();
  auto start = Clock::now();
  std::optional<int> code;
  while (!(code = host::wait_exit(speaker, 0)) && ms_since(start) < 30000) pump(50);
  ASSERT_EQ(code, 0) << "speaking failed: " << host::drain_stderr(speaker);
  pump(500);  // the end of the phrase is still on its way

  host::Wav w;
  std::string err;
  ASSERT_TRUE(host::read_wav(wav, w, &err)) << err;
  std::vector<float> ref = host::resample(w.samples, w.rate, host::k_rate);
  std::vector<float> got = audio(3, from);
  ASSERT_GT(ref.size(), 16000u) << "the phrase is too short to tell anything";
  ASSERT_GT(got.size(), ref.size()) << "less audio than the phrase lasts";
  host::Xcorr x = host::xcorr_max(ref, got, static_cast<long>(got.size()));
  EXPECT_GT(x.peak, 0.9) << "at lag " << x.lag;
  EXPECT_GE(x.lag, 0);
  EXPECT_LE(x.lag + static_cast<long>(ref.size()), static_cast<long>(got.size())) << "the phrase was cut off";
}

// Against a continuous tone, a lost or repeated record shows twice: as a jump in
// the wave, and as a count of samples that drifts away from the clock.
TEST_F(Capture, LongStreamIsContinuousAndKeepsPaceWithTheClock) {
  Player t = e2e::play_tone("mic_main", 440, 15, 0.5);
  // Arrival time and running sample count after each frame of gen 7, over
  // 6.5 s. In the middle the test stops reading for 2 s, more than the pipe
  // holds: the program must keep what it captures meanwhile and catch up.
  e2e::Pace pace;
  std::optional<size_t> stretch_from = open_paced(pace, 7, 440, 1500);
  ASSERT_TRUE(stretch_from);
  // Time passing unread is the point: the program must keep what it captures
  // meanwhile, and nothing of that shows until the test reads.
  usleep(2000000);
  ASSERT_TRUE(read_paced(pace, 7, 6500));
  ASSERT_GT(pace.arrivals.size(), 10u);
  double span = pace.last() - pace.first();
  ASSERT_GT(span, 4000);
  EXPECT_LT(std::abs(pace.drift()), 0.02 * span) << pace.samples << " samples in " << span << " ms";

  // A dropped or doubled record breaks the sine.
  std::vector<float> x = audio(7, *stretch_from);
  e2e::ToneCheck wave(440);
  wave.feed(x);
  EXPECT_LT(wave.worst(), e2e::ToneCheck::k_jump) << "a jump in the wave at sample " << wave.worst_at() << " of "
                                                  << x.size();
  EXPECT_NEAR(host::dominant_frequency(x), 440, 0.5);
}

// ---- A server that falls behind ---------------------------------------------------

// Keeps the audio server's main thread off the CPU for ms, as a busy machine
// may: pins it to one CPU and spins there at the lowest real-time priority. The
// server's real-time threads, which take the audio from the mic, and every other
// process go on elsewhere. Meanwhile the server keeps what it captured for each
// client, up to what the client asked it to keep, and drops the rest. Returns
// how long a request to the server took meanwhile, which shows that its main
// thread was held up. Needs two CPUs and the right to raise priority (root).
double hold_server_main_thread(int server_pid, double ms) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (server_pid <= 0 || sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) < 2) {
    ADD_FAILURE() << "needs the server's pid and two CPUs, one to hold the server's main thread on";
    return 0;
  }
  int cpu = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) cpu = c;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  cpu_set_t was;
  CPU_ZERO(&was);
  if (sched_getaffinity(server_pid, sizeof was, &was) != 0 || sched_setaffinity(server_pid, sizeof one, &one) != 0) {
    ADD_FAILURE() << "cannot pin the server's main thread: " << std::strerror(errno);
    return 0;
  }
  std::atomic<int> spinning{0};  // 1 spinning, -1 could not
  std::thread hog([&] {
    sched_param prio{};
    prio.sched_priority = 1;
    if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0 ||
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &prio) != 0) {
      spinning = -1;
      return;
    }
    auto until = Clock::now() + std::chrono::duration<double, std::milli>(ms);
    spinning = 1;
    while (Clock::now() < until) {
    }
  });
  while (spinning.load() == 0) std::this_thread::yield();
  double took = 0;
  if (spinning.load() == 1) {
    auto asked = Clock::now();
    e2e::pactl({"info"});
    took = ms_since(asked);
  }
  hog.join();
  sched_setaffinity(server_pid, sizeof was, &was);
  EXPECT_EQ(spinning.load(), 1) << "cannot spin at real-time priority (needs CAP_SYS_NICE)";
  return took;
}

// A busy machine may keep the server from sending for a while. What it
// captured meanwhile must still come, late. Half a second is far past the 30 ms
// the library asks a server to keep by default, which both servers honour (they
// then drop the oldest audio, or skip to the newest fragment), and short of the
// stall watch's second.
TEST_F(Capture, AudioTheServerHoldsBackWhileBusyStillComes) {
  constexpr double k_held_ms = 500;
  Player t = e2e::play_tone("mic_main", 440, 20, 0.5);
  e2e::Pace pace;
  std::optional<size_t> stretch_from = open_paced(pace, 7, 440, 1500);
  ASSERT_TRUE(stretch_from);
  double held_at = pace.now();
  double took = hold_server_main_thread(e2e::testbed_server_pid(), k_held_ms);
  EXPECT_GE(took, k_held_ms / 2) << "the server's main thread was not held up";
  ASSERT_TRUE(read_paced(pace, 7, held_at + k_held_ms + 2500));
  ASSERT_FALSE(HasFailure());

  ASSERT_GT(pace.arrivals.size(), 10u);
  double drift = pace.drift();
  std::printf("held the server's main thread %.0f ms (a request took %.0f ms); the count fell behind the clock by "
              "%.1f ms\n",
              k_held_ms, took, drift);
  EXPECT_LT(std::abs(drift), k_held_ms / 4) << "audio the server held back was dropped (or repeated): "
                                            << pace.samples << " samples in " << pace.last() - pace.first()
                                            << " ms";
  EXPECT_EQ(events_from(*stretch_from), std::vector<std::string>{}) << "the device was taken for lost";
}

}  // namespace
