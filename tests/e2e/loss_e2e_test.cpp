// Devices that go away under a running stream: a suspended, moved or removed
// source, a default that changes, and a server that dies and comes back. Where
// the two servers treat a stream differently, the test says so through the
// table in server_ways().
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

#include <map>
#include "stream_fixture.h"
#include "testbed.h"

namespace {

using host::description_of;
using host::Frame;
using host::Player;
using host::tone_of;
using nlohmann::json;
using namespace std::string_literals;

using e2e::capture_sources;
using e2e::Clock;
using e2e::expect_capture_sources;
using e2e::joined;
using e2e::k_server_ms;
using e2e::ms_since;
using e2e::open_line;
using e2e::tones_everywhere;

std::string default_source() {
  std::string out;
  e2e::pactl({"get-default-source"}, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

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

// Makes a test-bed mic again (same name and description), as a PipeWire mic
// muted by a suspension needs.
void remake_mic(const std::string& mic) {
  ASSERT_EQ(e2e::testbed("remove-mic", {mic}), 0);
  ASSERT_EQ(e2e::testbed("add-mic", {mic, description_of(mic)}), 0);
  if (mic == "mic_main") {
    ASSERT_EQ(e2e::pactl({"set-default-source", "mic_main"}), 0);
  }
}

class Loss : public e2e::StreamTest {
 protected:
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

  // Moves the program's stream of gen, heard at from_hz, to the source `to`, as
  // a desktop's sound settings do, and returns where in the log the move that
  // took was asked. A server that may ignore the request: while the stream
  // stays, nothing is said and the old source goes on being heard; then it is
  // asked again.
  size_t move_stream(int32_t gen, const std::string& to, double from_hz) {
    int index = e2e::capture_stream_index();
    EXPECT_GE(index, 0);
    if (index < 0) return log.size();
    size_t moved = log.size();
    EXPECT_EQ(e2e::pactl({"move-source-output", std::to_string(index), to}), 0);
    for (int tries = 1; server_ways().move_may_be_ignored; ++tries) {
      pump(1000);
      if (capture_sources() == std::vector<std::string>{to}) break;
      SCOPED_TRACE("move request " + std::to_string(tries) + " ignored");
      EXPECT_EQ(events_from(moved), std::vector<std::string>{});
      await_tone(gen, from_hz, moved);
      if (tries >= 8) {
        ADD_FAILURE() << "the server never moved the stream";
        break;
      }
      moved = log.size();
      EXPECT_EQ(e2e::pactl({"move-source-output", std::to_string(index), to}), 0);
    }
    return moved;
  }
};

// A server that remembers where each application's stream was last moved and
// puts its next stream there, as a desktop's does, for as long as it lives: the
// test bed's server is started anew so, and anew as before at the end.
struct RememberingServer {
  RememberingServer() { restart(true); }
  ~RememberingServer() { restart(false); }
  static void restart(bool remember) {
    if (remember) setenv("PEMBLE_TESTBED_REMEMBER", "1", 1);
    else unsetenv("PEMBLE_TESTBED_REMEMBER");
    e2e::testbed_kill_server();
    e2e::testbed_restart_server();
  }
};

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
  Player main_tone = e2e::play_tone("mic_main", 440, 60);
  Player second_tone = e2e::play_tone("mic_second", 1000, 60);
  size_t from = log.size();
  open_streaming(1);
  await_tone(1, 440, from);
  size_t moved = move_stream(1, "mic_second", 440);
  ASSERT_FALSE(HasFailure());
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
  await_tone(1, tone_of("mic_main"), from);

  size_t changed = log.size();
  ASSERT_EQ(e2e::pactl({"set-default-source", "mic_second"}), 0);
  await_from(changed, "device-changed");
  await_tone(1, tone_of("mic_second"), changed);
  expect_capture_sources({"mic_second"});
  sync();
  EXPECT_EQ(events_from(changed), std::vector<std::string>{"device-changed"});

  // Remove the source it records from: the server picks another default.
  size_t removed = log.size();
  ASSERT_EQ(e2e::testbed("remove-mic", {"mic_second"}), 0);
  await_from(removed, "device-changed");
  std::string now_default = default_source();
  ASSERT_TRUE(host::testbed_mic(now_default) && now_default != "mic_second") << now_default;
  await_tone(1, tone_of(now_default), removed);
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
  await_tone(2, tone_of("mic_twin_b"), settled);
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
    EXPECT_EQ(opened["name"], description_of(from_mic));
    await_tone(gen, tone_of(from_mic), from);
    if (held) {
      send(R"({"cmd":"hold","ms":60000})");
      await_from(from, "held");
    }
    size_t changed = log.size();
    ASSERT_EQ(e2e::pactl({"set-default-source", to_mic}), 0);
    await_from(changed, "device-changed");
    if (!held) {
      await_tone(gen, tone_of(to_mic), changed);
      send(R"({"cmd":"hold","ms":60000})");
      await_from(changed, "held");
    }
    size_t reopened = log.size();
    json warm = open_streaming(gen + 1);
    EXPECT_EQ(warm["how"], "warm");
    EXPECT_EQ(warm["name"], description_of(to_mic)) << "named after the source it was opened on";
    await_tone(gen + 1, tone_of(to_mic), reopened);
    expect_capture_sources({to_mic});
    send(R"({"cmd":"hold","ms":60000})");
    await_from(reopened, "held");
  }
}

// Where the user moved the program's stream once, a server that remembers it
// puts the program's next default stream there: every "opened" names the source
// whose audio follows, cold and warm, while "how" stays "default" and the list
// still marks the system's default. The tone heard is the witness.
TEST_F(Loss, EveryOpenNamesTheSourceHeardWhereTheServerRemembersAMove) {
  RememberingServer remembering;
  ASSERT_FALSE(HasFailure()) << "the test server did not come back remembering";
  std::vector<Player> tones = tones_everywhere();
  // Opens gen as the default and hears the tone of the mic it names.
  auto open_heard = [&](int32_t gen, const std::string& how) {
    size_t from = log.size();
    json opened = open_streaming(gen);
    EXPECT_EQ(opened["how"], how) << opened.dump();
    const std::string name = opened.value("name", "");
    for (const char* mic : {"mic_main", "mic_second"}) {
      if (description_of(mic) != name) continue;
      await_tone(gen, tone_of(mic), from);
      return std::string(mic);
    }
    ADD_FAILURE() << "named neither mic: " << opened.dump();
    return std::string();
  };

  // Nothing is remembered yet: the default.
  EXPECT_EQ(open_heard(1, "default"), "mic_main");
  size_t moved = move_stream(1, "mic_second", tone_of("mic_main"));
  ASSERT_FALSE(HasFailure());
  await_from(moved, "device-changed");
  await_tone(1, tone_of("mic_second"), moved);
  send(R"({"cmd":"hold","ms":60000})");
  await_from(moved, "held");
  EXPECT_EQ(open_heard(2, "warm"), "mic_second") << "a warm reopen after the move";

  // Cold default opens: the server puts the stream where it was moved once it
  // has taken note (WirePlumber writes it down a moment after the move), and
  // each open is named as heard on the way.
  int32_t gen = 3;
  std::string heard;
  for (auto start = Clock::now(); heard != "mic_second" && ms_since(start) < 10000; ++gen) {
    send(R"({"cmd":"close"})");
    await("closed");
    heard = open_heard(gen, "default");
    ASSERT_FALSE(HasFailure());
    expect_capture_sources({heard});
  }
  EXPECT_EQ(heard, "mic_second") << "the server never put a default stream where the program's was moved";
  // The probe, a stream of the same program, is put there too and says so.
  send(R"({"cmd":"close"})");
  await("closed");
  host::RunResult probe = host::run(e2e::mic_bin(), {"--probe", "300"}, e2e::testbed_env(), k_server_ms);
  EXPECT_EQ(probe.code, 0) << probe.err;
  EXPECT_EQ(probe.out.rfind("device Second Microphone: opened in ", 0), 0u) << probe.out;

  // The choice is the user's for this program only: the system's default stays.
  EXPECT_EQ(default_source(), "mic_main");
  size_t listed = log.size();
  send(R"({"cmd":"list"})");
  json devices = await_from(listed, "devices");
  for (const json& d : devices.value("list", json::array()))
    EXPECT_EQ(d.value("default", false), d.value("id", "") == "mic_main") << d.dump();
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
  Player t = e2e::play_tone("mic_main", 440, 10);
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

}  // namespace
