// The private audio server of one test process, and small conveniences around it.
#include "testbed.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

namespace e2e {

const char k_odd_description[] = "Studio \"\xC3\x84\" \\ Mikrofon \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC";

namespace {

std::string dir;
std::vector<std::string> env;

int run(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
        std::string* out, int timeout_ms) {
  host::Proc p;
  if (!host::spawn(p, exe, args, extra_env)) {
    ADD_FAILURE() << "cannot run " << exe << ": " << p.last_error();
    return -1;
  }
  host::close_input(p);
  // We read stdout ourselves; the helper must not move it into its frame buffer.
  p.set_stall_output(true);
  std::string text;
  // Read stdout ourselves: the frame decoder is for pemble-mic only.
  int waited = 0;
  std::optional<int> code;
  for (;;) {
    p.read_raw(text);
    code = host::wait_exit(p, 0);
    if (code) {
      p.read_raw(text);
      break;
    }
    if (waited >= timeout_ms) break;
    usleep(10000);
    waited += 10;
  }
  if (out) *out = text;
  if (!code) {
    ADD_FAILURE() << exe << " did not finish in " << timeout_ms << " ms; stderr: " << host::drain_stderr(p);
    host::kill_hard(p);
    return -1;
  }
  if (*code != 0) std::fprintf(stderr, "%s exited %d: %s\n", exe.c_str(), *code, host::drain_stderr(p).c_str());
  return *code;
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
  if (!env.empty()) return env;
  char templ[] = "/tmp/pmt.XXXXXX";  // short: the server's socket path must stay under 108 bytes
  if (!mkdtemp(templ)) {
    ADD_FAILURE() << "mkdtemp failed";
    return env;
  }
  dir = templ;
  if (run(PEMBLE_TESTBED, {"start", dir}, {}, nullptr, 30000) != 0) {
    ADD_FAILURE() << "the test audio server did not start in " << dir;
    return env;
  }
  env = {"PULSE_SERVER=unix:" + dir + "/native", "PULSE_COOKIE=" + dir + "/cookie",
         "PULSE_CLIENTCONFIG=" + dir + "/client.conf", "PULSE_SINK", "PULSE_SOURCE"};
  return env;
}

const std::string& testbed_dir() {
  testbed_env();
  return dir;
}

void testbed_stop() {
  if (dir.empty()) return;
  run(PEMBLE_TESTBED, {"stop", dir}, {}, nullptr, 30000);
  std::error_code ec;
  if (std::filesystem::remove_all(dir, ec) == static_cast<std::uintmax_t>(-1))
    std::fprintf(stderr, "could not remove %s: %s\n", dir.c_str(), ec.message().c_str());
  dir.clear();
  env.clear();
}

std::string testbed_server() {
  const char* chosen = getenv("PEMBLE_AUDIO_SERVER");
  std::string server = chosen && *chosen ? chosen : "pulseaudio";
  if (server != "pulseaudio" && server != "pipewire")
    ADD_FAILURE() << "PEMBLE_AUDIO_SERVER must be pulseaudio or pipewire, not " << server;
  return server;
}

void testbed_kill_server() {
  if (dir.empty()) {
    ADD_FAILURE() << "no test server to kill";
    return;
  }
  EXPECT_EQ(run(PEMBLE_TESTBED, {"kill-server", dir}, {}, nullptr, 30000), 0) << "kill-server " << dir;
}

void testbed_restart_server() {
  if (dir.empty()) {
    ADD_FAILURE() << "no test server to restart";
    return;
  }
  // The script's start notices the dead server and starts afresh in the same dir.
  if (run(PEMBLE_TESTBED, {"start", dir}, {}, nullptr, 30000) != 0)
    ADD_FAILURE() << "the test audio server did not start again in " << dir;
}

int testbed(const std::string& sub, const std::vector<std::string>& args, std::string* out, int timeout_ms) {
  std::vector<std::string> all = {sub, testbed_dir()};
  all.insert(all.end(), args.begin(), args.end());
  return run(PEMBLE_TESTBED, all, {}, out, timeout_ms);
}

int pactl(const std::vector<std::string>& args, std::string* out) {
  return run("pactl", args, testbed_env(), out, 15000);
}

host::Proc start_tone(const std::string& mic, double hz, double seconds, double amp) {
  host::Proc p;
  std::vector<std::string> args = {"tone", testbed_dir(), mic, std::to_string(hz), std::to_string(seconds),
                                   std::to_string(amp)};
  if (!host::spawn(p, PEMBLE_TESTBED, args)) ADD_FAILURE() << "cannot start a tone: " << p.last_error();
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

}  // namespace

std::optional<std::vector<CaptureStream>> capture_streams() {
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

}  // namespace e2e
