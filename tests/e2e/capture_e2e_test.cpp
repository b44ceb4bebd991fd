// Capture through a real audio server (PulseAudio, or PipeWire through
// pipewire-pulse): what reaches the host, which device an open picks, the warm
// window, shutdown with a device open, and devices that go away under a running
// stream. Where the two servers treat a stream differently, the test says so
// through the table in server_ways().
//
// Every test ends by checking the whole stream it read (see e2e::StreamCheck) and,
// unless it ended the program itself, that a quit still ends it cleanly.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stream_fixture.h"
#include "testbed.h"

namespace {

using host::Frame;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

using e2e::joined;
using e2e::k_server_ms;
using e2e::ms_since;
using e2e::open_line;

using e2e::Player;

Player tone(const std::string& mic, double hz, double seconds, double amp = 0.5) {
  return Player(e2e::start_tone(mic, hz, seconds, amp));
}

// ---- The server's view ------------------------------------------------------

// The sources pemble-mic records from, sorted.
std::vector<std::string> capture_sources() {
  std::optional<std::vector<e2e::CaptureStream>> streams = e2e::capture_streams();
  if (!streams) return {"<pactl failed>"};
  std::vector<std::string> found;
  for (const e2e::CaptureStream& c : *streams) found.push_back(c.source);
  std::sort(found.begin(), found.end());
  return found;
}

// The server takes a moment to drop a stream that was just closed.
void expect_capture_sources(const std::vector<std::string>& want) {
  std::vector<std::string> have;
  if (e2e::eventually([&] { return (have = capture_sources()) == want; }, 5000, 50)) return;
  EXPECT_EQ(have, want) << "sources pemble-mic records from";
}

std::string default_source() {
  std::string out;
  e2e::pactl({"get-default-source"}, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A tone of its own in every mic of the test bed, so the audio shows which one is heard.
const std::map<std::string, double> k_tone_of = {
    {"mic_main", 300}, {"mic_second", 500}, {"mic_odd", 700}, {"mic_twin_a", 900}, {"mic_twin_b", 1100}};

// What the test bed's two servers do differently to a capture stream, as measured.
struct ServerWays {
  // `pactl suspend-source` on a busy source: PulseAudio stops the stream; PipeWire
  // sometimes does, and sometimes lets it run on as if nothing happened.
  bool suspend_may_run_on;
  // A source suspended before the open: PulseAudio starts the stream and sends
  // nothing; PipeWire wakes the source and it streams.
  bool suspended_source_streams;
  // Once a suspension has stopped it, a PipeWire test-bed mic (a loopback) stays
  // mute after it is resumed, for every client, until it is made again.
  bool stopped_mic_needs_remaking;
  // `pactl move-source-output`: PipeWire accepts it but sometimes leaves the stream
  // where it was; asked again, it moves it.
  bool move_may_be_ignored;
};

const ServerWays& server_ways() {
  static const std::map<std::string, ServerWays> ways = {
      {"pulseaudio", {false, false, false, false}},
      {"pipewire", {true, true, true, true}},
  };
  static const ServerWays& mine = ways.at(e2e::testbed_server());
  return mine;
}

const std::map<std::string, std::string> k_description_of = {
    {"mic_main", "Test Microphone"}, {"mic_second", "Second Microphone"}, {"mic_twin_b", "Twin Microphone"}};

// Makes a test-bed mic again (same name and description), as a PipeWire mic
// muted by a suspension needs.
void remake_mic(const std::string& mic) {
  ASSERT_EQ(e2e::testbed("remove-mic", {mic}), 0);
  ASSERT_EQ(e2e::testbed("add-mic", {mic, k_description_of.at(mic)}), 0);
  if (mic == "mic_main") {
    ASSERT_EQ(e2e::pactl({"set-default-source", "mic_main"}), 0);
  }
}

std::vector<Player> tones_everywhere() {
  std::vector<Player> players;
  for (const auto& [mic, hz] : k_tone_of) players.emplace_back(e2e::start_tone(mic, hz, 90, 0.4));
  return players;
}

// When each audio frame of a stretch arrived and how many samples had come by
// then. A frame leaves the program some time after its last sample was
// captured; the smallest such delay over a second is the bare pipeline latency,
// which stays put unless audio goes missing (the count falls behind the clock)
// or repeats (it runs ahead).
struct Pace {
  Clock::time_point start = Clock::now();
  struct Arrival {
    double at_ms;
    double samples;
  };
  std::vector<Arrival> arrivals;
  double samples = 0;

  double now() const { return ms_since(start); }
  void add(size_t n) {
    samples += static_cast<double>(n);
    arrivals.push_back({now(), samples});
  }
  double least_offset(double lo, double hi) const {
    double best = 1e300;
    for (const Arrival& a : arrivals)
      if (a.at_ms >= lo && a.at_ms <= hi) best = std::min(best, a.at_ms - a.samples * 1000.0 / host::k_rate);
    return best;
  }
  double first() const { return arrivals.front().at_ms; }
  double last() const { return arrivals.back().at_ms; }
  // How far the count fell behind the clock (ms) from the first second to the last.
  double drift() const { return least_offset(last() - 1000, last()) - least_offset(first(), first() + 1000); }
};

// ---- The fixture: one pemble-mic and everything it wrote ----------------------

class MicTest : public e2e::StreamTest {
 protected:
  // Reads on until the last 0.4 s of gen's audio (from log[from] on) is a tone of
  // hz: the tone may take a moment to start, or to replace what was there.
  // Returns that stretch (empty, with a failure, if it never comes).
  std::vector<float> await_tone(int32_t gen, double hz, size_t from, int timeout_ms = k_server_ms) {
    constexpr size_t k_window = 6400;
    auto start = Clock::now();
    size_t checked_at = 0;
    double last_hz = 0;
    double last_amp = 0;
    for (;;) {
      size_t have = audio_count(gen, from);
      if (have >= k_window && have >= checked_at + 1600) {
        checked_at = have;
        std::vector<float> x = audio(gen, from);
        std::vector<float> tail(x.end() - k_window, x.end());
        last_hz = host::dominant_frequency(tail);
        last_amp = host::tone_amplitude(tail, hz);
        if (std::abs(last_hz - hz) < 2 && last_amp > 0.1) return tail;
      }
      int left = timeout_ms - static_cast<int>(ms_since(start));
      if (left <= 0 || !read_one(left)) break;
    }
    ADD_FAILURE() << "no " << hz << " Hz tone in gen " << gen << "; last heard " << last_hz << " Hz at amplitude "
                  << last_amp << "; events since: " << joined(events_from(from));
    return {};
  }

  // Reads on until pace.now() reaches until_ms, timing each audio frame into
  // pace. False (with a failure) if the stream ended or the audio was not gen's.
  bool read_paced(Pace& pace, int32_t gen, double until_ms) {
    while (pace.now() < until_ms) {
      bool timed_out = false;
      if (!read_one(100, &timed_out)) {
        if (timed_out) continue;
        ADD_FAILURE() << "the stream ended";
        return false;
      }
      const Frame& f = log.back();
      if (!f.is_audio()) continue;
      if (f.gen != gen) {
        ADD_FAILURE() << "audio of gen " << f.gen << " where gen " << gen << " streams";
        return false;
      }
      pace.add(f.samples.size());
    }
    return true;
  }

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

// Test suites by subject; the fixture is the same.
class Capture : public MicTest {};
class Open : public MicTest {};
class Hold : public MicTest {};
class Stream : public MicTest {};
class StreamShutdown : public MicTest {};
class Loss : public MicTest {
 protected:
  // Opens gen on id (the default when empty) and, when `held`, holds it for a minute.
  void open_maybe_held(int32_t gen, const std::string& id, bool held) {
    open_streaming(gen, id);
    if (held) {
      send(R"({"cmd":"hold","ms":60000})");
      await("held");
    }
  }

  // Waits for the loss told since `from`: "stopped", then "closed" with "stopped".
  void await_loss(size_t from) {
    await_from(from, "stopped");
    EXPECT_EQ(await_from(from, "closed")["why"], "stopped"s);
  }

  // After a busy source was suspended (at log[from]): true if the device stopped
  // ("stopped", then "closed" with "stopped"); false if it ran on, which only a
  // server that may do so is allowed: then no event comes, a streaming gen keeps
  // streaming, and the stream stays on its source.
  bool suspension_stopped(size_t from, int32_t gen, bool held, const std::string& source) {
    if (!server_ways().suspend_may_run_on) {
      await_loss(from);
      return true;
    }
    // The stall watch calls a silent callback a loss within a second or two.
    pump(3000);
    if (find(from, "stopped", [](const json&) { return true; })) {
      EXPECT_EQ(await_from(from, "closed")["why"], "stopped"s);
      return true;
    }
    EXPECT_EQ(events_from(from), std::vector<std::string>{}) << "ran on, yet said something";
    if (!held) await_audio(gen, 3 * 16000, from);  // all three seconds of it
    expect_capture_sources({source});
    return false;
  }
};

// ---- Signal fidelity ----------------------------------------------------------

TEST_F(Capture, TonesArriveAtTheirFrequencyAndLevelAfterExactSilence) {
  json opened = open_streaming(1);
  EXPECT_EQ(opened["gen"], 1);
  EXPECT_EQ(opened["how"], "default"s);
  EXPECT_EQ(opened["name"], "Test Microphone"s);
  EXPECT_EQ(opened["backend"], "PulseAudio"s);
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
    Player t = tone("mic_main", c.hz, 4, c.amp);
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
  Player t = tone("mic_main", 440, 15, 0.5);
  size_t from = log.size();
  send(open_line(7));
  await_from(from, "opened");
  await_tone(7, 440, from);
  ASSERT_FALSE(HasFailure());

  // Arrival time and running sample count after each frame of gen 7, over
  // 6.5 s. In the middle the test stops reading for 2 s, more than the pipe
  // holds: the program must keep what it captures meanwhile and catch up.
  Pace pace;
  size_t stretch_from = log.size();
  ASSERT_TRUE(read_paced(pace, 7, 1500));
  // Time passing unread is the point: the program must keep what it captures
  // meanwhile, and nothing of that shows until the test reads.
  usleep(2000000);
  ASSERT_TRUE(read_paced(pace, 7, 6500));
  ASSERT_GT(pace.arrivals.size(), 10u);
  double span = pace.last() - pace.first();
  ASSERT_GT(span, 4000);
  EXPECT_LT(std::abs(pace.drift()), 0.02 * span) << pace.samples << " samples in " << span << " ms";

  // Each sample follows from the two before it on a clean sine:
  // x[n+1] = 2 cos(w) x[n] - x[n-1]. A dropped or doubled record breaks that.
  std::vector<float> x = audio(7, stretch_from);
  const double c = 2 * std::cos(2 * std::numbers::pi * 440 / host::k_rate);
  double worst = 0;
  size_t worst_at = 0;
  for (size_t n = 1; n + 1 < x.size(); ++n) {
    double e = std::abs(x[n + 1] - c * x[n] + x[n - 1]);
    if (e > worst) {
      worst = e;
      worst_at = n;
    }
  }
  EXPECT_LT(worst, 0.02) << "a jump in the wave at sample " << worst_at << " of " << x.size();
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
  Player t = tone("mic_main", 440, 20, 0.5);
  size_t from = log.size();
  send(open_line(7));
  await_from(from, "opened");
  await_tone(7, 440, from);
  ASSERT_FALSE(HasFailure());

  Pace pace;
  size_t stretch_from = log.size();
  ASSERT_TRUE(read_paced(pace, 7, 1500));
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
  EXPECT_EQ(events_from(stretch_from), std::vector<std::string>{}) << "the device was taken for lost";
}

// ---- Which device an open picks ---------------------------------------------

struct DeviceCase {
  const char* why;
  std::string id;
  std::string name;
  std::string how;
  std::string source;  // where the stream must be; empty: on no mic_ source
  std::string opened_name;
};

// Every mic plays its own tone, so the audio itself shows which one was opened.
TEST_F(Open, EachRequestOpensTheDeviceItNamesOrTheDefault) {
  std::vector<Player> tones = tones_everywhere();
  // The server names a monitor in its own words (and language): ask for the list.
  send(R"({"cmd":"list"})");
  const json devices = await("devices");
  std::string monitor_name;
  for (const json& d : devices.value("list", json::array()))
    if (d.value("id", "") == "feed_mic_odd.monitor") monitor_name = d.value("name", "");
  ASSERT_FALSE(monitor_name.empty());

  const std::string not_found = "default (asked-for device not found)";
  const DeviceCase cases[] = {
      {"by id", "mic_second", "", "id", "mic_second", "Second Microphone"},
      {"by a name with quote, backslash and UTF-8", "", e2e::k_odd_description, "name", "mic_odd",
       e2e::k_odd_description},
      {"a missing id", "mic_nowhere", "", not_found, "mic_main", "Test Microphone"},
      {"an id too long for the library", std::string(300, 'm'), "", not_found, "mic_main",
       "Test Microphone"},
      {"two devices share the name: the first", "", "Twin Microphone", "name", "mic_twin_a", "Twin Microphone"},
      {"the id wins over the name", "mic_twin_b", "Twin Microphone", "id", "mic_twin_b", "Twin Microphone"},
      {"a missing id falls through to the name", "mic_nowhere", "Second Microphone", "name", "mic_second",
       "Second Microphone"},
      {"a missing name", "", "Nowhere Microphone", not_found, "mic_main", "Test Microphone"},
      {"names match exactly", "", "Second Microphone ", not_found, "mic_main", "Test Microphone"},
      {"an id is not a name", "", "mic_second", not_found, "mic_main", "Test Microphone"},
      {"a name is not an id", "Second Microphone", "", not_found, "mic_main", "Test Microphone"},
      {"a monitor is a capture device too", "feed_mic_odd.monitor", "", "id", "", monitor_name},
      {"nothing asked for", "", "", "default", "mic_main", "Test Microphone"},
  };
  int32_t gen = 10;
  bool first = true;
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.why);
    ++gen;
    size_t from = log.size();
    send(open_line(gen, c.id, c.name));
    json opened = await_from(from, "opened");
    EXPECT_EQ(opened["gen"], gen);
    EXPECT_EQ(opened["how"], c.how);
    EXPECT_EQ(opened["name"], c.opened_name);
    // Each of these opens another device: the old one is closed first.
    std::vector<std::string> want = {"opened:" + c.how};
    if (!first) want.insert(want.begin(), "closed:another device");
    EXPECT_EQ(events_from(from), want);
    first = false;
    const std::string& src = c.source;
    if (src.empty()) {
      // The monitor carries what is played into the feed: mic_odd's tone.
      await_tone(gen, k_tone_of.at("mic_odd"), from);
      expect_capture_sources({});
    } else {
      await_tone(gen, k_tone_of.at(src), from);
      expect_capture_sources({src});
    }
  }
}

TEST_F(Open, AVanishedDeviceFallsBackToTheDefault) {
  ASSERT_EQ(e2e::testbed("remove-mic", {"mic_second"}), 0);
  send(open_line(1, "mic_second", "Second Microphone"));
  json opened = await("opened");
  EXPECT_EQ(opened["how"], "default (asked-for device not found)"s);
  EXPECT_EQ(opened["name"], "Test Microphone"s);
  await_audio(1, 1600);
  expect_capture_sources({"mic_main"});
}

// Descriptions the server holds byte for byte: control characters travel
// escaped both ways, and a description longer than the library keeps comes back
// cut at a whole character, under which name it must open again.
TEST_F(Open, UnusualDescriptionsComeBackIntactAndOpenByName) {
  const std::string ctl_desc = "Tab\there \x01 end";
  std::string long_desc = "\xC3\x84";  // a 2-byte character puts the library's cut inside a 3-byte one
  for (int i = 0; i < 100; ++i) long_desc += "\xE6\x97\xA5";
  ASSERT_EQ(e2e::testbed("add-mic", {"mic_ctl", ctl_desc}), 0);
  ASSERT_EQ(e2e::testbed("add-mic", {"mic_long", long_desc}), 0);
  Player ctl_tone = tone("mic_ctl", 600, 60, 0.4);
  Player long_tone = tone("mic_long", 800, 60, 0.4);

  size_t from = log.size();
  send(open_line(1, "", ctl_desc));
  json opened = await_from(from, "opened");
  EXPECT_EQ(opened["how"], "name"s);
  EXPECT_EQ(opened["name"], ctl_desc);
  await_tone(1, 600, from);
  expect_capture_sources({"mic_ctl"});

  from = log.size();
  send(open_line(2, "mic_long"));
  opened = await_from(from, "opened");
  EXPECT_EQ(opened["how"], "id"s);
  // The library keeps 255 bytes: the Ä and 84 whole characters, then one byte of the 85th.
  const std::string reported = long_desc.substr(0, 2 + 84 * 3);
  ASSERT_EQ(opened["name"], reported);
  await_tone(2, 800, from);

  // The host knows the device only by the name it was given.
  from = log.size();
  send(open_line(3, "", reported));
  opened = await_from(from, "opened");
  ASSERT_EQ(opened["how"], "name"s) << "the reported name does not open its device";
  await_tone(3, 800, from);
  expect_capture_sources({"mic_long"});
}

// ---- Warm reuse and the warm window -----------------------------------------

TEST_F(Hold, WarmReopenKeepsTheDeviceAndStartsTheNewGeneration) {
  open_streaming(1);
  await_audio(1, 3200);
  auto hold_sent = Clock::now();
  send(R"({"cmd":"hold","ms":2000})");
  size_t held_at = log.size();
  json held = await("held");
  EXPECT_EQ(held["open"], true);
  EXPECT_EQ(held["ms"], 2000);
  // The device stays open while held, but no more audio comes: at most the
  // one record the audio thread had under way.
  held_at = find(held_at, "held", [](const json&) { return true; }).value_or(log.size());
  pump(400);
  EXPECT_LE(audio_count(1, held_at), 160u);
  expect_capture_sources({"mic_main"});

  size_t from = log.size();
  send(open_line(2));
  json opened = await_from(from, "opened");
  EXPECT_EQ(opened["how"], "warm"s);
  EXPECT_EQ(opened["gen"], 2);
  EXPECT_EQ(opened["name"], "Test Microphone"s);
  EXPECT_EQ(opened["rate"], 16000);
  EXPECT_EQ(opened["backend"], "PulseAudio"s);
  await_first_audio(2, from);
  await_audio(2, 8000, from);
  EXPECT_EQ(events_from(held_at), (std::vector<std::string>{"held:true", "opened:warm"}));
  EXPECT_EQ(audio_count(1, from), 0u) << "audio of the old generation after the new open";

  // The open ended the warm window: nothing closes when its deadline passes.
  pump(std::max(0.0, 2600 - ms_since(hold_sent)));
  EXPECT_EQ(events_from(held_at), (std::vector<std::string>{"held:true", "opened:warm"}));
  expect_capture_sources({"mic_main"});
  await_audio(2, 1600, log.size());  // and gen 2 streams on
}

TEST_F(Hold, WarmWindowClosesAtItsDeadlineAndNotBefore) {
  struct Case {
    const char* ms;
    double deadline_ms;
    const char* held_text;
  };
  const Case cases[] = {
      {"300", 300, R"({"ev":"held","open":true,"ms":300})"},
      {"1250.7", 1250.7, R"({"ev":"held","open":true,"ms":1251})"},
  };
  int32_t gen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    open_streaming(++gen);
    size_t from = log.size();
    auto sent = Clock::now();
    send(std::string(R"({"cmd":"hold","ms":)") + c.ms + "}");
    json closed = await_from(from, "closed", k_server_ms);
    double after = ms_since(sent);
    EXPECT_EQ(closed["why"], "warm window over"s);
    // The program reads the clock after we do; a millisecond of rounding is all it may take off.
    EXPECT_GE(after, c.deadline_ms - 2);
    auto held = find(from, "held", [](const json&) { return true; });
    ASSERT_TRUE(held);
    EXPECT_EQ(log[*held].text, c.held_text);
    EXPECT_EQ(events_from(from), (std::vector<std::string>{"held:true", "closed:warm window over"}));
    expect_capture_sources({});
    // Closed for good: nothing more comes, and the next open is a fresh one.
    size_t after_close = log.size();
    pump(200);
    EXPECT_EQ(events_from(after_close), std::vector<std::string>{});
    EXPECT_EQ(audio_count(gen, after_close), 0u);
    send(R"({"cmd":"hold","ms":500})");
    json held_closed = await("held");
    EXPECT_EQ(held_closed["open"], false);
    EXPECT_EQ(held_closed["ms"], 500);
    size_t reopen = log.size();
    send(open_line(++gen));
    EXPECT_EQ(await_from(reopen, "opened")["how"], "default"s);
    await_first_audio(gen, reopen);
    send(R"({"cmd":"close"})");
    EXPECT_EQ(await("closed")["why"], "closed"s);
  }
}

// A hold that does not ask for a window closes at once, answering "held" after
// "closed"; one too long to end simply keeps the device open.
TEST_F(Hold, HoldLengthDecidesBetweenClosingNowAndKeepingOpen) {
  struct Case {
    const char* ms;
    std::vector<std::string> events;
    const char* held_prefix;  // the "held" text up to its ms value
    const char* ms_text;      // that value; null: a whole number of 300+ digits
  };
  const std::vector<std::string> closes = {"closed:closed", "held:false"};
  const std::vector<std::string> stays = {"held:true"};
  const Case cases[] = {
      {"0", closes, R"({"ev":"held","open":false,"ms":)", "0"},
      {"-5", closes, R"({"ev":"held","open":false,"ms":)", "-5"},
      {"nan", closes, R"({"ev":"held","open":false,"ms":)", "0"},
      {"-1e999", closes, R"({"ev":"held","open":false,"ms":-)", nullptr},
      {"1e300", stays, R"({"ev":"held","open":true,"ms":)", nullptr},
      {"1e999", stays, R"({"ev":"held","open":true,"ms":)", nullptr},
      {"9.3e18", stays, R"({"ev":"held","open":true,"ms":)", "9300000000000000000"},
  };
  int32_t gen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    open_streaming(++gen);
    size_t from = log.size();
    send(std::string(R"({"cmd":"hold","ms":)") + c.ms + "}");
    await_from(from, "held");
    pump(300);  // a close that should not come would come now
    EXPECT_EQ(events_from(from), c.events);
    auto held = find(from, "held", [](const json&) { return true; });
    ASSERT_TRUE(held);
    const std::string& text = log[*held].text;
    ASSERT_EQ(text.rfind(c.held_prefix, 0), 0u) << text;
    std::string ms = text.substr(strlen(c.held_prefix));
    ASSERT_FALSE(ms.empty());
    ASSERT_EQ(ms.back(), '}');
    ms.pop_back();
    if (c.ms_text) {
      EXPECT_EQ(ms, c.ms_text) << text;
    } else {
      EXPECT_GE(ms.size(), 300u) << text;
      EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << "not a whole number: " << text;
    }
    if (c.events == stays) {
      expect_capture_sources({"mic_main"});
      // Still the same open device: the same key reuses it.
      size_t reopen = log.size();
      send(open_line(100 + gen));
      EXPECT_EQ(await_from(reopen, "opened")["how"], "warm"s);
      send(R"({"cmd":"close"})");
      EXPECT_EQ(await_from(reopen, "closed")["why"], "closed"s);
    }
    expect_capture_sources({});
  }
  EXPECT_EQ(find(0, "stopped", [](const json&) { return true; }), std::nullopt);
}

// The session's answers to a run of requests. Closing, by whatever request,
// never reads as the device stopping on its own.
TEST_F(Hold, EachRequestGetsTheSessionEventsItShould) {
  struct Step {
    std::string line;
    std::vector<std::string> events;
  };
  const Step steps[] = {
      {R"({"cmd":"close"})", {"closed:not open"}},
      {R"({"cmd":"hold","ms":800})", {"held:false"}},
      {open_line(1), {"opened:default"}},
      {open_line(1), {"opened:warm"}},
      {open_line(2), {"opened:warm"}},
      {R"({"cmd":"close"})", {"closed:closed"}},
      {R"({"cmd":"close"})", {"closed:not open"}},
      {open_line(3), {"opened:default"}},
      {open_line(4, "mic_second"), {"closed:another device", "opened:id"}},
      {open_line(5, "mic_second"), {"opened:warm"}},
      // The key is what was asked for, not what it opened.
      {open_line(6, "", "Second Microphone"), {"closed:another device", "opened:name"}},
      {open_line(13, "", "Twin Microphone"), {"closed:another device", "opened:name"}},
      {open_line(7, "mic_second", "Second Microphone"), {"closed:another device", "opened:id"}},
      {R"({"cmd":"hold","ms":60000})", {"held:true"}},
      {open_line(8, "mic_second", "Second Microphone"), {"opened:warm"}},
      {open_line(14, "mic_second", "Twin Microphone"), {"closed:another device", "opened:id"}},
      {R"({"cmd":"hold","ms":60000})", {"held:true"}},
      {open_line(9), {"closed:another device", "opened:default"}},
      {R"({"cmd":"hold","ms":60000})", {"held:true"}},
      {R"({"cmd":"close"})", {"closed:closed"}},
      {open_line(12), {"opened:default"}},
      {R"({"cmd":"hold","ms":0})", {"closed:closed", "held:false"}},
      {R"({"cmd":"hold","ms":0})", {"held:false"}},
      {open_line(10, "mic_nowhere"), {"opened:default (asked-for device not found)"}},
      // Same device underneath, but another key.
      {open_line(11), {"closed:another device", "opened:default"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    size_t from = log.size();
    send(s.line);
    sync();
    EXPECT_EQ(events_from(from), s.events);
    // Every open streams before the next request (a warm open as much as a fresh one).
    if (s.line.find(R"("cmd":"open")") != std::string::npos) {
      int32_t g = json::parse(s.line)["gen"];
      await_audio(g, 1600, from);
    }
  }
  // Stray events from any of the closes would have arrived by now.
  size_t from = log.size();
  pump(500);
  EXPECT_EQ(events_from(from), std::vector<std::string>{});
  EXPECT_EQ(find(0, "stopped", [](const json&) { return true; }), std::nullopt);
  // Fourteen generations, one first-audio each: the warm reopen of gen 1 announced nothing.
  int first_audios = 0;
  for (const Frame& f : log)
    if (f.is_status() && host::event(f)["ev"] == "first-audio") ++first_audios;
  EXPECT_EQ(first_audios, 14);
}

TEST_F(Stream, GenerationsAtTheEdgesOfTheirRange) {
  // -1 is 4294967295 in "first-audio" (printed unsigned) and FF FF FF FF in frames.
  struct Case {
    int64_t gen;
    int32_t frame_gen;
    uint32_t announced;
  };
  const Case cases[] = {
      {-1, -1, 4294967295u},
      {2147483647, 2147483647, 2147483647u},
      {1LL << 40, INT32_MAX, 2147483647u},  // saturated: the same generation as before
      {-2147483648LL, INT32_MIN, 2147483648u},
      {0, 0, 0u},
  };
  auto any = [](const json&) { return true; };
  std::optional<int32_t> before;  // the generation streaming when the case begins
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gen);
    size_t from = log.size();
    send(open_line(c.gen));
    json opened = await_from(from, "opened");
    EXPECT_EQ(opened["gen"], c.frame_gen);
    if (c.gen == (1LL << 40)) {
      // No new generation: no new first-audio, the audio just goes on.
      await_audio(c.frame_gen, 1600, from);
      EXPECT_EQ(find(from, "first-audio", any), std::nullopt);
      for (size_t i = from; i < log.size(); ++i) {
        if (!log[i].is_audio()) continue;
        EXPECT_EQ(log[i].gen, c.frame_gen);
      }
      continue;
    }
    json first = await_from(from, "first-audio");
    EXPECT_EQ(first["gen"], c.announced) << first.dump();
    await_audio(c.frame_gen, 1600, from);
    std::optional<size_t> announced_at = find(from, "first-audio", any);
    ASSERT_TRUE(announced_at);
    // Audio captured just before the open may still come, tagged with the old
    // generation; from the first-audio on, only the new one.
    for (size_t i = from; i < log.size(); ++i) {
      if (!log[i].is_audio()) continue;
      if (i > *announced_at) {
        EXPECT_EQ(log[i].gen, c.frame_gen) << "after the first-audio";
      } else {
        EXPECT_EQ(std::optional<int32_t>(log[i].gen), before) << "before the first-audio";
      }
    }
    before = c.frame_gen;
  }
}

// A program whose first open is of generation 0 announces its first audio like any other.
TEST_F(Stream, GenerationZeroFirstIsAnnouncedToo) {
  send(R"({"cmd":"open"})");
  json opened = await("opened");
  EXPECT_EQ(opened["gen"], 0);
  await_audio(0, 1600);
  EXPECT_TRUE(find(0, "first-audio", [](const json& e) { return e["gen"] == 0; }))
      << "gen 0 streams without its first-audio";
}

// ---- A host that reads slower than the stream ---------------------------------

// A host reading at 60 % of the stream's rate falls 0.4 s further behind every
// second; the ring keeps what the pipe cannot take. Each reply must still stand
// where its request came in the audio: after all that was captured before the
// program read the request, and not behind what was captured after it. Half a
// second allows for the writer's cycle, the delay of the pipes and a loaded
// machine; the host ends well over five seconds behind.
TEST_F(Stream, RepliesToAHostReadingSlowerThanTheStreamStandWhereTheirRequestsCame) {
  constexpr double k_rate_share = 0.6;
  constexpr double k_slow_ms = 20000;
  constexpr double k_every_ms = 500;
  constexpr double k_allowed_samples = 0.5 * host::k_rate;
  constexpr double k_stream_bytes_per_ms = (4.0 * host::k_rate + 6 * 100) / 1000;  // samples and frame headers

  open_streaming(1);
  await_audio(1, host::k_rate);
  sync();
  // Caught up: what the log holds now is what was captured, give or take a
  // writer cycle; the capture goes on at the stream's rate from here.
  const auto anchor = Clock::now();
  const double anchor_samples = static_cast<double>(audio_count(1));
  const uint64_t anchor_bytes = p.taken();

  struct Asked {
    std::string reply;  // "synced" or "devices"
    int32_t gen;        // of a sync
    double at_ms;       // since the anchor
  };
  std::vector<Asked> asked;
  while (ms_since(anchor) < k_slow_ms) {
    double at = ms_since(anchor);
    if (at >= k_every_ms * static_cast<double>(asked.size() + 1)) {
      if (asked.size() % 4 == 3) {
        asked.push_back({"devices", 0, at});
        send(R"({"cmd":"list"})");
      } else {
        asked.push_back({"synced", ++next_sync, at});
        send(e2e::sync_line(next_sync));
      }
    }
    const double budget = k_rate_share * k_stream_bytes_per_ms * ms_since(anchor);
    if (static_cast<double>(p.taken() - anchor_bytes) < budget) {
      bool timed_out = false;
      ASSERT_TRUE(read_one(20, &timed_out) || timed_out);
    } else {
      usleep(5000);
    }
  }
  const double behind_s = (ms_since(anchor) * host::k_rate / 1000 + anchor_samples -
                           static_cast<double>(audio_count(1))) / host::k_rate;
  std::printf("slow host: %.1f s behind after %.0f s at %.0f %% of the stream's rate\n", behind_s, k_slow_ms / 1000,
              k_rate_share * 100);
  EXPECT_GT(behind_s, 5) << "the host did not fall behind: the test shows nothing";
  // Read at full speed until the last answer is in, and on until caught up.
  const int32_t last = next_sync;
  await_from(0, "synced", e2e::with("gen", last), 60000);
  for (bool timed_out = false; !timed_out && read_one(0, &timed_out);) {
  }
  sync();
  ASSERT_FALSE(HasFailure());
  // The stream's own rate, from the anchor to now: a loaded test bed can
  // deliver a few per cent less than the clock, which over twenty seconds
  // would move the reckoning by more than the allowance.
  const double end_ms = ms_since(anchor);
  const double rate = (static_cast<double>(audio_count(1)) - anchor_samples) / end_ms;
  std::printf("slow host: the stream ran at %.4f of the clock\n", rate * 1000 / host::k_rate);

  // The audio in front of each reply, against what had been captured when it
  // was asked. Replies come in the order asked, so each is the first of its
  // kind after the one before.
  size_t i = 0;
  double samples = 0;
  std::string report;
  for (const Asked& a : asked) {
    for (; i < log.size(); ++i) {
      if (log[i].is_audio() && log[i].gen == 1) {
        samples += static_cast<double>(log[i].samples.size());
        continue;
      }
      if (!log[i].is_status()) continue;
      json e = host::event(log[i]);
      if (e["ev"] != a.reply) continue;
      if (a.reply == "synced" && e["gen"] != a.gen) continue;
      break;
    }
    ASSERT_LT(i, log.size()) << "no answer to the request at " << a.at_ms << " ms";
    const double captured = anchor_samples + a.at_ms * rate;
    const double ahead_s = (samples - captured) / host::k_rate;
    report += "\n  " + a.reply + " asked at " + std::to_string(a.at_ms / 1000) + " s stands " +
              std::to_string(ahead_s) + " s after its request";
    EXPECT_GE(samples, captured - k_allowed_samples) << a.reply << " asked at " << a.at_ms << " ms stands before "
                                                      << captured - samples << " samples captured before it";
    EXPECT_LE(samples, captured + k_allowed_samples) << a.reply << " asked at " << a.at_ms << " ms stands behind "
                                                      << samples - captured << " samples captured after it";
    ++i;
  }
  if (HasFailure()) std::printf("slow host: where the replies stand:%s\n", report.c_str());
}

// ---- Shutdown with a device open --------------------------------------------

TEST_F(StreamShutdown, QuitOrEndOfInputClosesTheDeviceLastAndExitsZero) {
  struct Case {
    const char* why;
    const char* before;  // a request first, if any
    std::string line;    // empty: close the input
  };
  const Case cases[] = {
      {"quit", nullptr, R"({"cmd":"quit"})"},
      {"end of input", nullptr, ""},
      {"quit while held", R"({"cmd":"hold","ms":60000})", R"({"cmd":"quit"})"},
      {"end of input while held", R"({"cmd":"hold","ms":60000})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets its own program; this fixture's one only for the first.
    if (&c != &cases[0]) {
      next_program();
      p = e2e::start_mic();
      ended = false;
    }
    open_streaming(1);
    await_audio(1, 8000);
    if (c.before) {
      send(c.before);
      await("held");
    }
    size_t from = log.size();
    // What is captured while the test does not read (more than the pipe holds,
    // so the program is held up writing when the end comes) must still all come
    // out, and before the "closed" that ends the stream.
    if (!c.before) e2e::await_pipe_full(p);
    auto sent = Clock::now();
    end_with(c.line);
    EXPECT_LT(ms_since(sent), 5000) << "a held device must not delay the exit";
    ASSERT_FALSE(log.empty());
    auto closed_at = find(from, "closed", [](const json&) { return true; });
    ASSERT_TRUE(closed_at);
    size_t after_closed = 0;
    for (size_t i = *closed_at; i < log.size(); ++i)
      if (log[i].is_audio()) after_closed += log[i].samples.size();
    EXPECT_EQ(after_closed, 0u) << "samples written after " << log[*closed_at].text;
    EXPECT_EQ(log.back().text, R"({"ev":"closed","why":"quit"})") << "the last frame";
    EXPECT_EQ(events_from(from), std::vector<std::string>{"closed:quit"});
    if (!c.before) {
      EXPECT_GE(audio_count(1, from), 12000u) << "the audio captured before the end is lost";
    }
    expect_capture_sources({});
  }
}

// ---- Devices that go away -----------------------------------------------------

// The server suspends the source: the library says the device stopped.
TEST_F(Loss, SuspendedSourceStopsTheDeviceStreamingOrHeld) {
  struct Case {
    const char* why;
    std::string id;
    const char* source;
    bool held;
  };
  const Case cases[] = {
      {"default, streaming", "", "mic_main", false},
      {"by id, streaming", "mic_second", "mic_second", false},
      {"default, held", "", "mic_main", true},
  };
  int32_t gen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    open_maybe_held(++gen, c.id, c.held);
    size_t from = log.size();
    ASSERT_EQ(e2e::pactl({"suspend-source", c.source, "1"}), 0);
    if (!suspension_stopped(from, gen, c.held, c.source)) {
      ASSERT_FALSE(HasFailure());
      // Still the open device: the same request reuses it warm, and it streams.
      ASSERT_EQ(e2e::pactl({"suspend-source", c.source, "0"}), 0);
      size_t reopen = log.size();
      json opened = open_streaming(++gen, c.id);
      EXPECT_EQ(opened["how"], "warm"s);
      await_audio(gen, 3200, reopen);
      send(R"({"cmd":"close"})");
      EXPECT_EQ(await("closed")["why"], "closed"s);
      continue;
    }
    ASSERT_FALSE(HasFailure()) << "the loss went unnoticed";
    sync();
    EXPECT_EQ(events_from(from), (std::vector<std::string>{"stopped", "closed:stopped"}));
    expect_capture_sources({});
    ASSERT_EQ(e2e::pactl({"suspend-source", c.source, "0"}), 0);
    if (server_ways().stopped_mic_needs_remaking) {
      ASSERT_NO_FATAL_FAILURE(remake_mic(c.source));
    }
    // A fresh open of the same device works.
    size_t reopen = log.size();
    json opened = open_streaming(++gen, c.id);
    EXPECT_EQ(opened["how"], c.id.empty() ? "default" : "id");
    await_audio(gen, 3200, reopen);
    send(R"({"cmd":"close"})");
    EXPECT_EQ(await("closed")["why"], "closed"s);
  }
}

// A source suspended before the open: under PulseAudio the library starts the
// device and then reports nothing, and no audio ever comes; the stall watch
// calls it a loss. PipeWire wakes the source for the new stream.
TEST_F(Loss, SourceSuspendedBeforeTheOpenIsCaughtByTheStallWatch) {
  ASSERT_EQ(e2e::pactl({"suspend-source", "mic_twin_b", "1"}), 0);
  send(open_line(1, "mic_twin_b"));
  json opened = await("opened");
  EXPECT_EQ(opened["how"], "id"s);
  if (server_ways().suspended_source_streams) {
    await_audio(1, 3 * 16000);
    EXPECT_EQ(events_from(0), std::vector<std::string>{"opened:id"});
    expect_capture_sources({"mic_twin_b"});
    ASSERT_EQ(e2e::pactl({"suspend-source", "mic_twin_b", "0"}), 0);
    open_streaming(2, "mic_twin_b");
    return;
  }
  await("stopped");
  EXPECT_EQ(await("closed")["why"], "stopped"s);
  ASSERT_FALSE(HasFailure()) << "the loss went unnoticed";
  EXPECT_EQ(audio_count(1), 0u);
  sync();
  ASSERT_EQ(e2e::pactl({"suspend-source", "mic_twin_b", "0"}), 0);
  open_streaming(2, "mic_twin_b");
}

TEST_F(Loss, MovedStreamReportsDeviceChangedAndCarriesTheNewSource) {
  Player main_tone = tone("mic_main", 440, 60);
  Player second_tone = tone("mic_second", 1000, 60);
  size_t from = log.size();
  open_streaming(1);
  await_tone(1, 440, from);
  int index = e2e::capture_stream_index();
  ASSERT_GE(index, 0);
  size_t moved = log.size();
  ASSERT_EQ(e2e::pactl({"move-source-output", std::to_string(index), "mic_second"}), 0);
  // A server that may ignore the request: while the stream stays, nothing is
  // said and the old source goes on being heard; then it is asked again.
  for (int tries = 1; server_ways().move_may_be_ignored; ++tries) {
    pump(1000);
    if (capture_sources() == std::vector<std::string>{"mic_second"}) break;
    SCOPED_TRACE("move request " + std::to_string(tries) + " ignored");
    EXPECT_EQ(events_from(moved), std::vector<std::string>{});
    await_tone(1, 440, moved);
    ASSERT_LT(tries, 8) << "the server never moved the stream";
    moved = log.size();
    ASSERT_EQ(e2e::pactl({"move-source-output", std::to_string(index), "mic_second"}), 0);
  }
  await_from(moved, "device-changed");
  await_tone(1, 1000, moved);
  expect_capture_sources({"mic_second"});
  sync();
  EXPECT_EQ(events_from(moved), std::vector<std::string>{"device-changed"});
}

// The server changes the default source or removes the one a default-opened
// device records from: the library follows the default and says so.
TEST_F(Loss, DefaultDeviceFollowsTheServersDefaultSource) {
  std::vector<Player> tones = tones_everywhere();
  size_t from = log.size();
  open_streaming(1);
  await_tone(1, k_tone_of.at("mic_main"), from);

  size_t changed = log.size();
  ASSERT_EQ(e2e::pactl({"set-default-source", "mic_second"}), 0);
  await_from(changed, "device-changed");
  await_tone(1, k_tone_of.at("mic_second"), changed);
  expect_capture_sources({"mic_second"});
  sync();
  EXPECT_EQ(events_from(changed), std::vector<std::string>{"device-changed"});

  // Remove the source it records from: the server picks another default.
  size_t removed = log.size();
  ASSERT_EQ(e2e::testbed("remove-mic", {"mic_second"}), 0);
  await_from(removed, "device-changed");
  std::string now_default = default_source();
  ASSERT_TRUE(k_tone_of.count(now_default) && now_default != "mic_second") << now_default;
  await_tone(1, k_tone_of.at(now_default), removed);
  expect_capture_sources({now_default});
  sync();
  EXPECT_EQ(events_from(removed), std::vector<std::string>{"device-changed"});
  EXPECT_EQ(find(0, "first-audio", [](const json& e) { return e["gen"] != 1; }), std::nullopt);

  // A device opened by id stays where it is.
  size_t by_id = log.size();
  open_streaming(2, "mic_twin_b");
  ASSERT_EQ(e2e::pactl({"set-default-source", "mic_twin_a"}), 0);
  sync();
  size_t settled = log.size();
  await_tone(2, k_tone_of.at("mic_twin_b"), settled);
  expect_capture_sources({"mic_twin_b"});
  EXPECT_EQ(events_from(by_id), (std::vector<std::string>{"closed:another device", "opened:id"}));
}

// The library keeps the name of the source a default-opened device started on;
// after the server moved the stream, a warm reopen names the source heard, on
// both servers, held or streaming when the move came.
TEST_F(Loss, AWarmReopenAfterAMoveNamesTheSourceHeard) {
  std::vector<Player> tones = tones_everywhere();
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "moved while held" : "moved while streaming");
    const int32_t gen = held ? 3 : 1;
    const std::string from_mic = held ? "mic_second" : "mic_main";
    const std::string to_mic = held ? "mic_main" : "mic_second";
    size_t from = log.size();
    json opened = open_streaming(gen);
    EXPECT_EQ(opened["name"], k_description_of.at(from_mic));
    await_tone(gen, k_tone_of.at(from_mic), from);
    if (held) {
      send(R"({"cmd":"hold","ms":60000})");
      await_from(from, "held");
    }
    size_t changed = log.size();
    ASSERT_EQ(e2e::pactl({"set-default-source", to_mic}), 0);
    await_from(changed, "device-changed");
    if (!held) {
      await_tone(gen, k_tone_of.at(to_mic), changed);
      send(R"({"cmd":"hold","ms":60000})");
      await_from(changed, "held");
    }
    size_t reopened = log.size();
    json warm = open_streaming(gen + 1);
    EXPECT_EQ(warm["how"], "warm");
    EXPECT_EQ(warm["name"], k_description_of.at(to_mic)) << "named after the source it was opened on";
    await_tone(gen + 1, k_tone_of.at(to_mic), reopened);
    expect_capture_sources({to_mic});
    send(R"({"cmd":"hold","ms":60000})");
    await_from(reopened, "held");
  }
}

// A device opened by id whose source goes away gets no word from the library:
// its callback just stops. The stall watch must notice.
TEST_F(Loss, RemovedSourceOfADeviceOpenedByIdIsCaughtByTheStallWatch) {
  struct Case {
    const char* why;
    const char* mic;
    bool held;
  };
  const Case cases[] = {{"streaming", "mic_second", false}, {"held", "mic_twin_a", true}};
  int32_t gen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    open_maybe_held(++gen, c.mic, c.held);
    size_t from = log.size();
    ASSERT_EQ(e2e::testbed("remove-mic", {c.mic}), 0);
    await_loss(from);
    ASSERT_FALSE(HasFailure()) << "the loss went unnoticed";
    sync();
    EXPECT_EQ(events_from(from), (std::vector<std::string>{"stopped", "closed:stopped"}));
    expect_capture_sources({});
    // The id is gone now: the default takes its place.
    size_t reopen = log.size();
    json opened = open_streaming(++gen, c.mic);
    EXPECT_EQ(opened["how"], "default (asked-for device not found)"s);
    await_audio(gen, 3200, reopen);
    send(R"({"cmd":"close"})");
    EXPECT_EQ(await("closed")["why"], "closed"s);
  }
}

// An open that comes while a loss is known but not yet dealt with (here: the
// writer, which would close the lost device, is held up by a host that does not
// read) must not reuse the lost device, even under the same key.
TEST_F(Loss, OpenAfterAnUnhandledLossStartsAfresh) {
  open_streaming(1);
  size_t from = log.size();
  // The pipe fills (64 KiB is a second of audio), and the program's writer
  // waits on it.
  e2e::await_pipe_full(p);
  ASSERT_EQ(e2e::pactl({"suspend-source", "mic_main", "1"}), 0);
  // For the library's stop notice to arrive, then for the open to be read: the
  // program can show neither while the test does not read, so time must pass.
  usleep(1500000);
  ASSERT_EQ(e2e::pactl({"suspend-source", "mic_main", "0"}), 0);
  send(open_line(2));
  usleep(300000);
  p.set_stall_output(false);
  json opened = await_from(from, "opened");
  if (server_ways().suspend_may_run_on && opened["how"] == "warm") {
    // The server let the stream run on: no loss, so the open reuses it.
    await_audio(2, 3200, from);
    sync();
    EXPECT_EQ(events_from(from), std::vector<std::string>{"opened:warm"});
    return;
  }
  EXPECT_EQ(opened["how"], "default"s);
  std::vector<std::string> want = {"stopped", "closed:stopped", "opened:default"};
  if (server_ways().stopped_mic_needs_remaking) {
    // The mic stays mute after its suspension: the new device gets nothing
    // either, and the stall watch says so.
    size_t opened_at = find(from, "opened", [](const json&) { return true; }).value_or(from);
    await_loss(opened_at + 1);
    want.insert(want.end(), {"stopped", "closed:stopped"});
  } else {
    await_audio(2, 3200, from);
  }
  sync();
  EXPECT_EQ(events_from(from), want);
}

// Kills the test server outright (no goodbye to its clients).
void kill_server() {
  e2e::testbed_kill_server();
  ASSERT_FALSE(::testing::Test::HasFailure()) << "could not kill the test server";
}

// The server dies: no word from the library, the callback stops, the stall
// watch reports the loss, and the program stays usable and ends cleanly.
TEST_F(Loss, DeadServerStopsTheDeviceAndTheProgramStillEnds) {
  struct Case {
    const char* why;
    bool held;
    std::string end;  // how the program is ended afterwards; empty: end of input
  };
  const Case cases[] = {
      {"streaming, then quit", false, R"({"cmd":"quit"})"},
      {"held, then end of input", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (&c != &cases[0]) {
      next_program();
      e2e::testbed_stop();  // the dead server's leftovers; the next start is fresh
      p = e2e::start_mic();
      ended = false;
    }
    open_maybe_held(1, "", c.held);
    size_t from = log.size();
    ASSERT_NO_FATAL_FAILURE(kill_server());
    await_loss(from);
    ASSERT_FALSE(HasFailure()) << "the loss went unnoticed";
    sync();
    send(R"({"cmd":"close"})");
    EXPECT_EQ(await("closed")["why"], "not open"s);
    EXPECT_EQ(events_from(from), (std::vector<std::string>{"stopped", "closed:stopped", "closed:not open"}));
    auto sent = Clock::now();
    end_with(c.end);
    EXPECT_LT(ms_since(sent), 5000);
  }
}

// Ending the program just after the server died, before anything noticed: the
// close must not wait for a server that will never answer.
TEST_F(Loss, QuitRightAfterTheServerDiedDoesNotHang) {
  open_maybe_held(1, "", true);
  ASSERT_NO_FATAL_FAILURE(kill_server());
  size_t from = log.size();
  auto sent = Clock::now();
  end_with(R"({"cmd":"quit"})");
  EXPECT_LT(ms_since(sent), 5000);
  // The stall watch may have won the race; either way the device is closed once.
  std::vector<std::string> ev = events_from(from);
  const std::vector<std::vector<std::string>> allowed = {
      {"closed:quit"}, {"stopped", "closed:quit"}, {"stopped", "closed:stopped"}};
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), ev), allowed.end()) << joined(ev);
}

// The server crashes and comes back at the same socket: while it is down an
// open fails and says so; once it is back, the next open streams from it.
TEST_F(Loss, AfterTheServerComesBackTheNextOpenStreams) {
  open_streaming(1);
  size_t from = log.size();
  ASSERT_NO_FATAL_FAILURE(kill_server());
  await_loss(from);
  ASSERT_FALSE(HasFailure()) << "the loss went unnoticed";

  check.errors_allowed = true;
  size_t down = log.size();
  send(open_line(2));
  json error = await_from(down, "error");
  EXPECT_EQ(error["stage"], "open"s) << error.dump();
  EXPECT_EQ(error["gen"], 2) << error.dump();
  EXPECT_FALSE(error.value("msg", "").empty()) << error.dump();

  e2e::testbed_restart_server();
  ASSERT_FALSE(HasFailure());
  size_t back = log.size();
  json opened = open_streaming(3);
  EXPECT_EQ(opened["how"], "default"s);
  EXPECT_EQ(opened["name"], "Test Microphone"s);
  Player t = tone("mic_main", 440, 10);
  await_tone(3, 440, back);
  expect_capture_sources({"mic_main"});
  sync();
  EXPECT_EQ(events_from(from),
            (std::vector<std::string>{"stopped", "closed:stopped", "error", "opened:default"}));
}

// The server restarts while nothing is open, so nothing notices: the first
// request to the new server, an open as much as a list, reaches it through a
// new context. An open on the old one would still stream (the device connects
// by itself) but be named from a dead context, and every list would then fail
// until the device closed.
TEST_F(Loss, AfterARestartWithNothingOpenTheFirstRequestReachesTheNewServer) {
  struct Case {
    const char* why;
    std::string id;    // the open's id; ignored when the list comes first
    bool list_first;
    std::string how;   // of the open
    std::string name;  // the device the open names
  };
  const Case cases[] = {
      {"open by id first", "mic_second", false, "id", "Second Microphone"},
      {"default open first", "", false, "default", "Test Microphone"},
      {"list first", "", true, "default", "Test Microphone"},
  };
  int32_t gen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    send(R"({"cmd":"list"})");
    await("devices");
    e2e::testbed_kill_server();
    e2e::testbed_restart_server();
    ASSERT_FALSE(HasFailure()) << "the test server did not come back";
    size_t back = log.size();
    auto list_has_main = [&] {
      size_t from = log.size();
      send(R"({"cmd":"list"})");
      json devices = await_from(from, "devices");
      std::vector<std::string> ids;
      for (const json& d : devices.value("list", json::array())) ids.push_back(d.value("id", ""));
      EXPECT_NE(std::find(ids.begin(), ids.end(), "mic_main"), ids.end()) << devices.dump();
    };
    if (c.list_first) list_has_main();
    json opened = open_streaming(++gen, c.id);
    EXPECT_EQ(opened["how"], c.how) << opened.dump();
    EXPECT_EQ(opened["name"], c.name) << opened.dump();
    // The same dictation: a list works under the open device, and a warm
    // reopen keeps the real name.
    if (!c.list_first) list_has_main();
    send(R"({"cmd":"hold","ms":60000})");
    await("held");
    json warm = open_streaming(++gen, c.id);
    EXPECT_EQ(warm["how"], "warm"s) << warm.dump();
    EXPECT_EQ(warm["name"], c.name) << warm.dump();
    sync();
    EXPECT_FALSE(find(back, "error", [](const json&) { return true; })) << joined(events_from(back));
    send(R"({"cmd":"close"})");
    EXPECT_EQ(await("closed")["why"], "closed"s);
  }
}

// ---- Failed opens leave nothing behind ----------------------------------------

// The backend keeps a server connection of a device that fails to initialise
// (an id that names no source, say); the program releases it, so a host that
// keeps asking for a missing device does not pile up connections.
TEST(OpenFailure, AMissingIdLeavesNoServerConnectionBehind) {
  host::Proc p = e2e::start_mic();
  auto clients = [] {
    std::string out;
    EXPECT_EQ(e2e::pactl({"list", "short", "clients"}, &out), 0);
    return std::count(out.begin(), out.end(), '\n');
  };
  auto open_and_close = [&](int gen, const std::string& id) {
    e2e::send(p, R"({"cmd":"open","gen":)" + std::to_string(gen) + R"(,"id":")" + id + R"("})");
    json opened = e2e::expect_event(p, "opened");
    EXPECT_EQ(opened["how"], id.empty() ? "default" : "default (asked-for device not found)");
    e2e::send(p, R"({"cmd":"close"})");
    EXPECT_EQ(e2e::expect_event(p, "closed")["why"], "closed");
  };
  open_and_close(1, "");
  long before = clients();
  for (int gen = 2; gen < 7; ++gen) open_and_close(gen, "no_such_source");
  // The server takes note of a closed connection a moment after the client.
  long after = 0;
  e2e::eventually([&] { return (after = clients()) == before; }, 2000, 50);
  EXPECT_EQ(after, before) << "each failed open left a connection to the server";
}

}  // namespace
