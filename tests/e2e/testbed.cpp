// The private audio server of one test process, and small conveniences around it.
#include "testbed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

host::TestServer& server() {
  static host::TestServer the(PEMBLE_TESTBED);
  return the;
}

// Runs a helper program to its end; -1 (and a test failure) if it could not
// start or did not finish. A failing exit is shown on stderr, for the record.
int report(const host::RunResult& r, const std::string& what, std::string* out) {
  if (out) *out = r.out;
  if (!r.code) {
    ADD_FAILURE() << "cannot run " << what << ": " << r.why << "; stderr: " << r.err;
    return -1;
  }
  if (*r.code != 0) std::fprintf(stderr, "%s exited %d: %s\n", what.c_str(), *r.code, r.err.c_str());
  return *r.code;
}

struct StopAtExit : ::testing::Environment {
  void TearDown() override { testbed_stop(); }
};
[[maybe_unused]] auto* stop_at_exit = ::testing::AddGlobalTestEnvironment(new StopAtExit);

}  // namespace

const std::string& mic_bin() {
  static const std::string path = PEMBLE_MIC_BIN;
  return path;
}

const std::vector<std::string>& testbed_env() {
  host::TestServer& s = server();
  if (!s.started() && !s.start()) ADD_FAILURE() << "the test audio server did not start: " << s.error();
  return s.env();
}

const std::string& testbed_dir() {
  testbed_env();
  return server().dir();
}

void testbed_stop() {
  host::TestServer& s = server();
  s.stop();
  if (!s.error().empty()) std::fprintf(stderr, "%s\n", s.error().c_str());
}

std::string testbed_server() {
  const char* chosen = getenv("PEMBLE_AUDIO_SERVER");
  std::string name = chosen && *chosen ? chosen : "pulseaudio";
  if (name != "pulseaudio" && name != "pipewire" && name != "coreaudio-sim")
    ADD_FAILURE() << "PEMBLE_AUDIO_SERVER must be pulseaudio, pipewire or coreaudio-sim, not " << name;
  return name;
}

std::string testbed_backend() { return testbed_server() == "coreaudio-sim" ? "Core Audio" : "PulseAudio"; }

int testbed_server_pid() {
  std::ifstream f(testbed_dir() + "/pids/server");
  int pid = -1;
  if (!(f >> pid) || pid <= 0) {
    ADD_FAILURE() << "no server pid in " << testbed_dir() << "/pids/server";
    return -1;
  }
  return pid;
}

void testbed_kill_server() { EXPECT_TRUE(server().kill_server()) << server().error(); }

void testbed_restart_server() { EXPECT_TRUE(server().restart()) << server().error(); }

int testbed(const std::string& sub, const std::vector<std::string>& args, std::string* out, int timeout_ms) {
  testbed_dir();
  return report(server().script(sub, args, timeout_ms), "audio-testbed " + sub, out);
}

int pactl(const std::vector<std::string>& args, std::string* out) {
  return report(host::run("pactl", args, testbed_env(), 15000), "pactl", out);
}

int set_default_mic(const std::string& mic) {
  if (testbed_server() == "coreaudio-sim") return testbed("set-default", {mic});
  return pactl({"set-default-source", mic});
}

int mute_mic(const std::string& mic, bool on) {
  if (testbed_server() == "coreaudio-sim") return testbed("mute", {mic, on ? "1" : "0"});
  return pactl({"set-source-mute", mic, on ? "1" : "0"});
}

host::Proc start_tone(const std::string& mic, double hz, double seconds, double amp) {
  host::Proc p;
  testbed_dir();
  if (!server().start_tone(p, mic, hz, seconds, amp)) ADD_FAILURE() << "cannot start a tone: " << p.last_error();
  return p;
}

host::Proc start_play(const std::string& mic, const std::string& file) {
  host::Proc p;
  testbed_dir();
  if (!server().spawn_script(p, "play", {mic, file})) ADD_FAILURE() << "cannot play " << file << ": " << p.last_error();
  return p;
}

std::vector<std::string> no_server_env() {
  return {"PULSE_SERVER=unix:/nonexistent/pemble-test/native", "PULSE_COOKIE=/nonexistent/pemble-test/cookie",
          "PULSE_CLIENTCONFIG=/nonexistent/pemble-test/client.conf", "PULSE_RUNTIME_PATH=/nonexistent/pemble-test",
          "XDG_RUNTIME_DIR=/nonexistent/pemble-test", "HOME=/nonexistent/pemble-test"};
}

nlohmann::json first_event(host::Proc& p) {
  host::Frame f;
  std::string fault;
  host::Read r = host::read_frame(p, f, k_wait_ms, &fault);
  if (r != host::Read::frame) {
    ADD_FAILURE() << "no first frame: " << host::to_string(r) << " " << fault << " stderr: " << host::drain_stderr(p);
    return {};
  }
  if (!f.is_status()) {
    ADD_FAILURE() << "first frame is not an event: " << host::describe(f);
    return {};
  }
  return host::event(f);
}

host::Proc start_mic(const std::vector<std::string>* with_env) {
  host::Proc p;
  const std::vector<std::string>& use = with_env ? *with_env : testbed_env();
  if (!host::spawn(p, mic_bin(), {}, use)) {
    ADD_FAILURE() << "cannot start " << mic_bin() << ": " << p.last_error();
    return p;
  }
  if (!with_env) {
    nlohmann::json hello = first_event(p);
    EXPECT_EQ(hello.value("ev", ""), "hello") << hello.dump();
  }
  return p;
}

void send(host::Proc& p, const std::string& line) {
  EXPECT_TRUE(host::send_line(p, line)) << "could not send " << line << ": " << p.last_error();
}

nlohmann::json expect_event(host::Proc& p, const std::string& ev, std::vector<host::Frame>* seen, int timeout_ms) {
  std::vector<host::Frame> local;
  std::vector<host::Frame>* frames = seen ? seen : &local;
  size_t before = frames->size();
  nlohmann::json out;
  if (!host::wait_event(p, ev, out, timeout_ms, frames)) {
    std::ostringstream what;
    for (size_t i = before; i < frames->size(); ++i)
      if ((*frames)[i].is_status()) what << "\n  " << (*frames)[i].text;
    ADD_FAILURE() << "no \"" << ev << "\" event: " << p.last_error() << " " << p.fault() << "; events seen:" << what.str()
                  << "\nstderr: " << host::drain_stderr(p);
  }
  return out;
}

bool eventually(const std::function<bool()>& done, int timeout_ms, int poll_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
}

void await_pipe_full(host::Proc& p, int timeout_ms) {
  p.set_stall_output(true);
  const int size = fcntl(p.stdout_fd(), F_GETPIPE_SZ);
  ASSERT_GT(size, 0) << "F_GETPIPE_SZ";
  int held = 0;
  int last = -1;
  auto steady_since = std::chrono::steady_clock::now();
  // A writer blocks once its next write does not fit. The kernel fills the pipe
  // a page at a time and a write that does not fit the last page starts a new
  // one, so a full pipe may hold a few pages less than its size: full is more
  // than half of it, no longer growing while the program streams.
  bool full = eventually(
      [&] {
        held = 0;
        if (ioctl(p.stdout_fd(), FIONREAD, &held) != 0) return false;
        auto now = std::chrono::steady_clock::now();
        if (held != last) {
          last = held;
          steady_since = now;
          return held > size - 4096;
        }
        return held > size / 2 && now - steady_since >= std::chrono::milliseconds(300);
      },
      timeout_ms, 10);
  EXPECT_TRUE(full) << "the pipe holds " << held << " of " << size << " bytes";
}

std::vector<std::string> event_names(const std::vector<host::Frame>& frames) {
  std::vector<std::string> names;
  for (const host::Frame& f : frames)
    if (f.is_status()) names.push_back(host::event(f).value("ev", ""));
  return names;
}

namespace {

// Source index -> name, as the server lists them now.
std::map<int, std::string> source_names() {
  std::string out;
  std::map<int, std::string> names;
  if (pactl({"list", "short", "sources"}, &out) != 0) return names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream cols(line);
    int index = -1;
    std::string name;
    if (cols >> index >> name) names[index] = name;
  }
  return names;
}

// The simulated Mac's: each program writes DIR/streams/PID, the UIDs of the
// devices its running units capture from, one a line. A program that ended
// leaves its file behind, so only live ones count. No index: nothing can move
// a stream there.
std::vector<CaptureStream> simulated_streams() {
  std::vector<CaptureStream> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(testbed_dir() + "/streams", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || kill(std::stoi(pid), 0) != 0) continue;
    std::ifstream f(entry.path());
    std::string uid;
    while (std::getline(f, uid))
      if (!uid.empty()) found.push_back({-1, uid});
  }
  return found;
}

}  // namespace

std::optional<std::vector<CaptureStream>> capture_streams() {
  if (testbed_server() == "coreaudio-sim") return simulated_streams();
  std::map<int, std::string> names = source_names();
  std::string out;
  if (pactl({"list", "short", "source-outputs"}, &out) != 0) return std::nullopt;
  std::vector<CaptureStream> found;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream cols(line);
    int index = -1;
    int source = -1;
    if (!(cols >> index >> source)) continue;
    const std::string& name = names[source];
    if (name.rfind("mic_", 0) == 0) found.push_back({index, name});
  }
  return found;
}

int capture_stream_index() {
  std::optional<std::vector<CaptureStream>> streams = capture_streams();
  return streams && !streams->empty() ? streams->front().index : -1;
}

size_t capture_stream_count() {
  std::optional<std::vector<CaptureStream>> s = capture_streams();
  return s ? s->size() : SIZE_MAX;
}

std::vector<std::string> capture_sources() {
  std::optional<std::vector<CaptureStream>> streams = capture_streams();
  if (!streams) return {"<pactl failed>"};
  std::vector<std::string> found;
  for (const CaptureStream& c : *streams) found.push_back(c.source);
  std::sort(found.begin(), found.end());
  return found;
}

void expect_capture_sources(const std::vector<std::string>& want) {
  std::vector<std::string> have;
  if (eventually([&] { return (have = capture_sources()) == want; }, 5000, 50)) return;
  EXPECT_EQ(have, want) << "sources pemble-mic records from";
}

host::Player play_tone(const std::string& mic, double hz, double seconds, double amp) {
  return host::Player(start_tone(mic, hz, seconds, amp));
}

std::vector<host::Player> tones_everywhere() {
  std::vector<host::Player> players;
  for (const host::TestbedMic& m : host::testbed_mics()) players.emplace_back(start_tone(m.id, m.tone_hz, 90, 0.4));
  return players;
}

}  // namespace e2e
