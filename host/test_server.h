// A private audio server for the end-to-end tests and the benchmarks:
// scripts/audio-testbed started in a directory of its own, with its virtual
// microphones, and the environment a client needs to reach it there. The script
// starts PulseAudio, or PipeWire with its pulse server, as PEMBLE_AUDIO_SERVER
// says; clients reach either at the same socket with the same variables.
// Beside it, what the tests and the benchmarks know of it, each written once:
// the mics it makes, and a player that plays into one of them.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "process.h"

namespace host {

class TestServer {
 public:
  explicit TestServer(std::string script) : script_(std::move(script)) {}
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Starts the server in dir, or in a fresh directory under /tmp (removed again
  // by stop()) when dir is empty. False, with the reason in error(), if it does
  // not come up; stop() then cleans up what did.
  bool start(const std::string& dir = {});
  // Stops the server (every client loses it) and removes a directory that
  // start() made. Does nothing when nothing was started.
  void stop();
  // As a crash: the server and its mics vanish (SIGKILL); dir and env stay.
  bool kill_server();
  // Brings a killed server back in the same dir, at the same socket, with the
  // mics start() makes and the first of them the default again.
  bool restart();

  bool started() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  // The client's environment, as spawn() takes it: "K=V", and bare "K" to unset.
  const std::vector<std::string>& env() const { return env_; }
  const std::string& error() const { return error_; }

  // Runs `audio-testbed sub dir args...` to its end.
  RunResult script(const std::string& sub, const std::vector<std::string>& args = {}, int timeout_ms = 30000) const;
  // Starts `audio-testbed sub dir args...` in the background as p; false, with
  // the reason in p.last_error(), if it cannot be run.
  bool spawn_script(Proc& p, const std::string& sub, const std::vector<std::string>& args) const;
  // Plays a sine of hz at amp (full scale 1) into mic for `seconds`, in the
  // background as p; as spawn_script.
  bool start_tone(Proc& p, const std::string& mic, double hz, double seconds, double amp = 0.5) const;

 private:
  bool ok(const RunResult& r, const std::string& what);

  std::string script_;
  std::string dir_;
  bool dir_ours_ = false;  // made by start(), so removed by stop()
  std::vector<std::string> env_;
  std::string error_;
};

// ---- Playing into its microphones -------------------------------------------

// A test-bed player (a tone, speech or a file played into a mic); ends its
// whole pipeline when it goes.
struct Player {
  Proc p;
  explicit Player(Proc proc) : p(std::move(proc)) {}
  Player(Player&&) = default;
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  ~Player() { stop(); }
  bool running() { return p.pid() > 0 && !p.exit_code() && !wait_exit(p, 0); }
  void stop() {
    // The script ends its player pipeline on SIGTERM; a SIGKILL would leave it playing.
    if (running()) send_signal(p, SIGTERM);
    if (p.pid() > 0 && !p.exit_code()) wait_exit(p, 5000);
  }
};

// ---- Its microphones --------------------------------------------------------

// A virtual microphone the test bed makes at its start (the simulated Mac's
// test bed makes the same, by the same ids and names).
struct TestbedMic {
  std::string id;           // the source name; on the simulated Mac the device's UID
  std::string description;  // the name a client is told
  // A tone of its own, which the end-to-end tests play into it so that the
  // audio shows which mic is heard.
  double tone_hz;
  // How the server says it reaches the machine, as "devices" and "opened" tell it.
  std::string transport;
};

// The description of mic_odd, byte for byte: a quote, a backslash and UTF-8.
extern const char k_odd_description[];

// Every mic, in the order the test bed makes them (mic_main, mic_second,
// mic_odd, mic_twin_a, mic_twin_b); the first is the default at the start.
const std::vector<TestbedMic>& testbed_mics();
// The mic that is the default when the server starts.
const TestbedMic& testbed_default_mic();
// The mic of this id, or nullptr if the test bed makes none.
const TestbedMic* testbed_mic(const std::string& id);
// The description, the tone and the transport of the mic of this id; std::out_of_range for
// an id the test bed does not make.
const std::string& description_of(const std::string& id);
double tone_of(const std::string& id);
const std::string& transport_of(const std::string& id);

}  // namespace host
