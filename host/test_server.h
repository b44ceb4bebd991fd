// A private audio server for the end-to-end tests and the benchmarks:
// scripts/audio-testbed started in a directory of its own, with its virtual
// microphones, and the environment a client needs to reach it there. The script
// starts PulseAudio, or PipeWire with its pulse server, as PEMBLE_AUDIO_SERVER
// says; clients reach either at the same socket with the same variables.
#pragma once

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

 private:
  bool ok(const RunResult& r, const std::string& what);

  std::string script_;
  std::string dir_;
  bool dir_ours_ = false;  // made by start(), so removed by stop()
  std::vector<std::string> env_;
  std::string error_;
};

}  // namespace host
