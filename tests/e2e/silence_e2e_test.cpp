// A microphone that hears nothing at all, through a real audio server: the test
// mic muted on the server, as a mute key or a muted input does. Both servers
// were checked to deliver exact zeros while a source is muted (PulseAudio and
// PipeWire alike: the stream goes on at its rate, every sample 0.0f, from the
// mute's next period; unmuted, the signal is back at once), and so does an idle
// test mic, whose feed renders zeros. So the same tests hold on both.
//
// Where each "silent" and "sound" stands among the audio is checked, for every
// end-to-end test, by the fixture's StreamCheck; these tests make the program
// meet the cases and say what a host sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "stream_fixture.h"
#include "testbed.h"

namespace {

using e2e::Clock;
using e2e::k_server_ms;
using e2e::ms_since;
using e2e::open_line;
using e2e::open_silence_line;
using e2e::with;
using host::Player;
using nlohmann::json;

constexpr size_t k_second = 16000;  // samples

class Silence : public e2e::StreamTest {
 protected:
  void TearDown() override {
    if (muted_) mute(false);
    StreamTest::TearDown();
  }

  // Mutes or unmutes the test mic on the server.
  void mute(bool on) {
    ASSERT_EQ(e2e::mute_mic("mic_main", on), 0);
    muted_ = on;
  }

  // The place in the log of gen's next ev from log[from] on, read as it comes.
  size_t await_at(size_t from, const std::string& ev, int32_t gen) {
    await_from(from, ev, with("gen", gen));
    return find(from, ev, with("gen", gen)).value_or(log.size());
  }

  // Reads on until the last 1600 samples of gen from log[from] on all carry
  // sound: the player is heard.
  void await_heard(int32_t gen, size_t from) {
    auto start = Clock::now();
    for (;;) {
      std::vector<float> x = audio(gen, from);
      if (x.size() >= 1600) {
        std::span<const float> tail = std::span<const float>(x).last(1600);
        if (std::all_of(tail.begin(), tail.end(), [](float v) { return v != 0.0f; })) return;
      }
      int left = k_server_ms - static_cast<int>(ms_since(start));
      if (left <= 0 || !read_one(left)) break;
    }
    ADD_FAILURE() << "the player was never heard in gen " << gen;
  }

  long count_from(const std::string& ev, size_t from) const { return count_of(ev, from); }

 private:
  bool muted_ = false;
};

// The most common failed dictation: the microphone is muted before the host
// opens it. One "silent" after exactly a second of audio, nothing more while
// it stays muted, and "sound" as soon as it is unmuted.
TEST_F(Silence, MutedFromTheOpenIsToldAfterASecondAndSoundAfterUnmuting) {
  Player tone(e2e::start_tone("mic_main", 440, 60, 0.5));
  mute(true);
  const size_t from = log.size();
  send(open_silence_line(1));
  await_first_audio(1, from);
  const auto first = Clock::now();
  const size_t silent_at = await_at(from, "silent", 1);
  const double silent_ms = ms_since(first);
  EXPECT_EQ(audio_count(1, from) - audio_count(1, silent_at), k_second) << "not after one second of audio";
  std::printf("silent: %.0f ms after the first audio was read\n", silent_ms);
  EXPECT_LT(silent_ms, 3000) << "a second of audio took far longer than a second to come";

  pump(1500);
  EXPECT_EQ(count_from("silent", from), 1) << "told once per stretch";
  EXPECT_EQ(count_from("sound", from), 0);
  EXPECT_EQ(host::rms(audio(1, from)), 0.0) << "a muted source gave something other than exact zeros";

  const auto unmuted = Clock::now();
  mute(false);
  const size_t sound_at = await_at(silent_at, "sound", 1);
  std::printf("sound: %.0f ms after the unmute\n", ms_since(unmuted));
  std::vector<float> after = await_audio(1, 8000, sound_at);
  EXPECT_NEAR(host::rms(std::span<const float>(after).last(4800)), 0.5 / std::sqrt(2.0), 0.05)
      << "what follows \"sound\" is the tone";
  EXPECT_EQ(count_from("silent", from), 1);
  EXPECT_EQ(count_from("sound", from), 1);
}

// A mute in the middle of a dictation: "silent" a second after the last
// sound, then "sound" when the user unmutes.
TEST_F(Silence, MutedInTheMiddleOfADictation) {
  Player tone(e2e::start_tone("mic_main", 440, 60, 0.5));
  const size_t from = log.size();
  send(open_silence_line(2));
  await_first_audio(2, from);
  await_heard(2, from);
  // Before the tone reached the mic, it was an idle (silent) mic.
  const size_t speaking = log.size();
  await_audio(2, k_second, speaking);
  EXPECT_EQ(count_from("silent", speaking), 0) << "a tone taken for silence";

  const size_t muted_at = log.size();
  const auto muted = Clock::now();
  mute(true);
  const size_t silent_at = await_at(muted_at, "silent", 2);
  std::printf("silent: %.0f ms after the mute\n", ms_since(muted));
  EXPECT_GT(host::rms(audio(2, speaking)), 0.1) << "the tone was heard until the mute";

  const auto unmuted = Clock::now();
  mute(false);
  const size_t sound_at = await_at(silent_at, "sound", 2);
  std::printf("sound: %.0f ms after the unmute\n", ms_since(unmuted));
  await_audio(2, 4800, sound_at);
  EXPECT_EQ(count_from("silent", speaking), 1);
  EXPECT_EQ(count_from("sound", speaking), 1);
}

// A held generation streams no more, so its count stops; a warm reopen is a
// new generation with its own request: counted from its own first audio, and
// told only if it asked.
TEST_F(Silence, HeldAndReopenedGenerationsCountAnewAndOnlyIfTheyAsk) {
  mute(true);
  const size_t from = log.size();
  send(open_silence_line(1));
  await_first_audio(1, from);
  await_audio(1, k_second / 2, from);
  send(R"({"cmd":"hold","ms":5000})");
  await_from(from, "held");

  const size_t g2 = log.size();
  send(open_silence_line(2));
  EXPECT_EQ(await_from(g2, "opened")["how"], "warm");
  await_first_audio(2, g2);
  const size_t silent_at = await_at(g2, "silent", 2);
  EXPECT_EQ(audio_count(2, g2) - audio_count(2, silent_at), k_second)
      << "counted from gen 2's own first audio, not from gen 1's";
  // Gen 1 was held before its second was full, unless the hold came late.
  EXPECT_EQ(find(from, "silent", with("gen", 1)).has_value(), audio_count(1, from) >= k_second);

  send(R"({"cmd":"hold","ms":5000})");
  await_from(g2, "held");
  const size_t g3 = log.size();
  send(open_line(3));
  await_first_audio(3, g3);
  await_audio(3, 3 * k_second / 2, g3);
  EXPECT_EQ(count_from("silent", g3), 0) << "gen 3 did not ask";
  EXPECT_EQ(count_from("sound", g2), 0) << "a held generation is never told sound";
}

// A quiet but real signal, noise at -90 dBFS (peak), is never taken for
// silence: only exact zeros are.
TEST_F(Silence, QuietNoiseIsNeverSilence) {
  const std::string file = e2e::testbed_dir() + "/noise-90.wav";
  host::RunResult made = host::run("sox", {"-n", "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", file,
                                           "synth", "30", "whitenoise", "vol", "-90dB"});
  ASSERT_TRUE(made.code && *made.code == 0) << made.why << made.err;
  Player noise(e2e::start_play("mic_main", file));
  // The noise must be playing before the generation that asks begins.
  const size_t from = log.size();
  send(open_line(1));
  await_first_audio(1, from);
  await_heard(1, from);

  const size_t g2 = log.size();
  send(open_silence_line(2));
  await_first_audio(2, g2);
  std::vector<float> x = await_audio(2, 3 * k_second, g2);
  EXPECT_EQ(count_from("silent", g2), 0);
  const double level = 20 * std::log10(host::rms(x));
  std::printf("noise level: %.1f dBFS rms\n", level);
  EXPECT_LT(level, -85) << "not a quiet signal";
}

// A host that does not ask, however it fails to, sees no event: an open without
// the member, and with values that are not the word true.
TEST_F(Silence, NoEventWithoutTheAsk) {
  mute(true);
  const std::vector<std::string> lines = {
      open_line(1),
      R"({"cmd":"open","gen":2,"silence":1})",
      R"({"cmd":"open","gen":3,"silence":"true"})",
      R"({"cmd":"open","gen":4,"silence":false})",
  };
  const size_t from = log.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto gen = static_cast<int32_t>(i + 1);
    SCOPED_TRACE(lines[i]);
    const size_t at = log.size();
    send(lines[i]);  // the same device: each is a warm reopen after the first
    await_first_audio(gen, at);
    await_audio(gen, k_second + k_second / 4, at);
  }
  EXPECT_EQ(count_from("silent", from), 0);
  EXPECT_EQ(count_from("sound", from), 0);
}

}  // namespace
