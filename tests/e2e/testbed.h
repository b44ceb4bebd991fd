// What every end-to-end test stands on: the real pemble-mic binary and a private
// audio server, started for this test process alone and stopped at its exit, with the
// virtual microphones of scripts/audio-testbed. The server is PulseAudio, or PipeWire
// through pipewire-pulse, as PEMBLE_AUDIO_SERVER says (pulseaudio, the default, or
// pipewire); clients reach either at the same socket with the same variables. The mics,
// their descriptions and the tone of each: host::testbed_mics() (test_server.h).
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host.h"

namespace e2e {

inline constexpr int k_wait_ms = 5000;  // generous: a loaded CI machine is slow, not wrong

// The binary under test.
const std::string& mic_bin();

// Starts the server on first use. Fails the test (and returns an empty env) if it
// cannot be started.
const std::vector<std::string>& testbed_env();
const std::string& testbed_dir();

// Stops the server now (every client then loses it); the next testbed_env()
// starts a new one.
void testbed_stop();

// "pulseaudio", "pipewire" or "coreaudio-sim": the server the tests run against
// (PEMBLE_AUDIO_SERVER). The simulated Mac is for the coreaudio-sim build.
std::string testbed_server();

// The backend the program names in "hello" and "opened" against that server:
// "PulseAudio" (PipeWire too, through its pulse server), or "Core Audio".
std::string testbed_backend();

// As a crash: the server and its mics vanish (SIGKILL), the dir and env stay.
void testbed_kill_server();

// The same dir and socket, the same mics (those the test bed starts with), and
// mic_main the default again; fails the test if it cannot. A client that keeps
// the env reaches the new server.
void testbed_restart_server();

// The process that speaks the PulseAudio protocol (pulseaudio, or pipewire-pulse),
// or -1 (with a failure) when the test bed does not know it.
int testbed_server_pid();

// Runs `audio-testbed SUB DIR args...` and returns its exit code; its stdout in *out.
int testbed(const std::string& sub, const std::vector<std::string>& args = {}, std::string* out = nullptr,
            int timeout_ms = 30000);

// The user makes mic the default input, or mutes it: pactl on the pulse
// servers, the simulated Mac's own command on coreaudio-sim. Exit code.
int set_default_mic(const std::string& mic);
int mute_mic(const std::string& mic, bool on);

// Runs pactl against the test server; exit code, stdout in *out.
int pactl(const std::vector<std::string>& args, std::string* out = nullptr);

// Plays a sine into a mic in the background for `seconds`; the player ends with
// the Proc (or when its time is up). Fails the test if it cannot start.
host::Proc start_tone(const std::string& mic, double hz, double seconds, double amp = 0.5);

// Plays an audio file into a mic in the background; the player ends with the
// Proc (or at the file's end).
host::Proc start_play(const std::string& mic, const std::string& file);

// A tone into a mic, as a host::Player.
host::Player play_tone(const std::string& mic, double hz, double seconds, double amp = 0.5);

// Each mic playing its own tone (host::tone_of) for 90 s.
std::vector<host::Player> tones_everywhere();

// An environment in which no audio server can be reached.
std::vector<std::string> no_server_env();

// Starts pemble-mic in protocol mode. With the test-bed env (env not given) it
// waits for the first event, which must be "hello"; with another env it returns
// at once and the caller reads the first event (first_event()). Fails the test
// if it cannot start.
host::Proc start_mic(const std::vector<std::string>* env = nullptr);

// The first event of a freshly started pemble-mic.
nlohmann::json first_event(host::Proc& p);

// Sends one request line; fails the test if the pipe is gone.
void send(host::Proc& p, const std::string& line);

// Waits for the event ev; fails the test (with what was seen) if it does not come.
nlohmann::json expect_event(host::Proc& p, const std::string& ev, std::vector<host::Frame>* seen = nullptr,
                            int timeout_ms = k_wait_ms);

// Asks done() every poll_ms until it says true, for at most timeout_ms; true if
// it did. For what the test can only poll, such as the server's lists.
bool eventually(const std::function<bool()>& done, int timeout_ms = k_wait_ms, int poll_ms = 20);

// Waits, not reading, until the pipe from p's stdout is full, so that the
// program is held up writing; fails the test if it is not within timeout_ms.
// Stalls p's output (see host::Proc::set_stall_output) for the wait and after.
void await_pipe_full(host::Proc& p, int timeout_ms = k_wait_ms);

// The "ev" values of the status frames in frames, in order.
std::vector<std::string> event_names(const std::vector<host::Frame>& frames);

// pemble-mic's capture streams on the server: the test bed's own streams (the
// keepers, PulseAudio only) record from the feed monitors, so every stream on a
// mic_ source is the program's.
struct CaptureStream {
  int index;           // source-output index (for pactl move-source-output)
  std::string source;  // name of the source it records from
};
// nullopt when the server cannot be asked.
std::optional<std::vector<CaptureStream>> capture_streams();

// The source-output index of pemble-mic's capture stream, or -1.
int capture_stream_index();

// How many capture streams pemble-mic has on the server; SIZE_MAX when it cannot be asked.
size_t capture_stream_count();

// The sources pemble-mic records from, sorted.
std::vector<std::string> capture_sources();

// Fails unless pemble-mic records from exactly these sources (sorted) within a
// few seconds: the server takes a moment to drop a stream that was just closed.
void expect_capture_sources(const std::vector<std::string>& want);

// get() once it gives want, polled for at most timeout_ms, or what it gives
// then: the server notes a closed connection or stream a moment after the client.
template <class Get, class T>
T settled(Get get, T want, int timeout_ms = k_wait_ms) {
  auto start = std::chrono::steady_clock::now();
  T have = get();
  while (have != want && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeout_ms)) {
    usleep(50000);
    have = get();
  }
  return have;
}

}  // namespace e2e
