#include "test_server.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace host {

const char k_odd_description[] = "Studio \"\xC3\x84\" \\ Mikrofon \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC";

const std::vector<TestbedMic>& testbed_mics() {
  // As scripts/audio-testbed and scripts/audio-testbed-coreaudio-sim make them.
  static const std::vector<TestbedMic> mics = {{"mic_main", "Test Microphone", 300, "built-in"},
                                               {"mic_second", "Second Microphone", 500, "usb"},
                                               {"mic_odd", k_odd_description, 700, "virtual"},
                                               {"mic_twin_a", "Twin Microphone", 900, "usb"},
                                               {"mic_twin_b", "Twin Microphone", 1100, "usb"}};
  return mics;
}

const TestbedMic& testbed_default_mic() { return testbed_mics().front(); }

const TestbedMic* testbed_mic(const std::string& id) {
  for (const TestbedMic& m : testbed_mics())
    if (m.id == id) return &m;
  return nullptr;
}

namespace {

const TestbedMic& known_mic(const std::string& id) {
  const TestbedMic* m = testbed_mic(id);
  if (!m) throw std::out_of_range("the test bed makes no mic " + id);
  return *m;
}

}  // namespace

const std::string& description_of(const std::string& id) { return known_mic(id).description; }

double tone_of(const std::string& id) { return known_mic(id).tone_hz; }

const std::string& transport_of(const std::string& id) { return known_mic(id).transport; }

RunResult TestServer::script(const std::string& sub, const std::vector<std::string>& args, int timeout_ms) const {
  std::vector<std::string> all = {sub, dir_};
  all.insert(all.end(), args.begin(), args.end());
  return run(script_, all, {}, timeout_ms);
}

bool TestServer::spawn_script(Proc& p, const std::string& sub, const std::vector<std::string>& args) const {
  std::vector<std::string> all = {sub, dir_};
  all.insert(all.end(), args.begin(), args.end());
  return spawn(p, script_, all);
}

bool TestServer::start_tone(Proc& p, const std::string& mic, double hz, double seconds, double amp) const {
  return spawn_script(p, "tone", {mic, std::to_string(hz), std::to_string(seconds), std::to_string(amp)});
}

bool TestServer::ok(const RunResult& r, const std::string& what) {
  if (r.code == 0) return true;
  error_ = "audio-testbed " + what + " in " + dir_ + ": " +
           (r.code ? "exit " + std::to_string(*r.code) : r.why) + (r.err.empty() ? "" : "\n" + r.err);
  return false;
}

bool TestServer::start(const std::string& dir) {
  stop();
  error_.clear();
  if (dir.empty()) {
    char templ[] = "/tmp/pmt.XXXXXX";  // short: the server's socket path must stay under 108 bytes
    if (!mkdtemp(templ)) {
      error_ = "mkdtemp failed";
      return false;
    }
    dir_ = templ;
    dir_ours_ = true;
  } else {
    dir_ = dir;
    dir_ours_ = false;
  }
  env_ = {"PULSE_SERVER=unix:" + dir_ + "/native", "PULSE_COOKIE=" + dir_ + "/cookie",
          "PULSE_CLIENTCONFIG=" + dir_ + "/client.conf", "PULSE_SINK", "PULSE_SOURCE",
          // The simulated Mac's scenario (the coreaudio-sim build's alone; the program reads no such variable).
          "PEMBLE_COREAUDIO_SIM=" + dir_};
  return ok(script("start"), "start");
}

void TestServer::stop() {
  if (dir_.empty()) return;
  RunResult r = script("stop");
  if (r.code != 0) ok(r, "stop");
  std::error_code ec;
  if (dir_ours_ && std::filesystem::remove_all(dir_, ec) == static_cast<std::uintmax_t>(-1))
    error_ = "could not remove " + dir_ + ": " + ec.message();
  dir_.clear();
  dir_ours_ = false;
  env_.clear();
}

bool TestServer::kill_server() {
  if (dir_.empty()) {
    error_ = "no test server to kill";
    return false;
  }
  return ok(script("kill-server"), "kill-server");
}

bool TestServer::restart() {
  if (dir_.empty()) {
    error_ = "no test server to restart";
    return false;
  }
  // The script's start notices the dead server and starts afresh in the same dir.
  return ok(script("start"), "start again");
}

}  // namespace host
