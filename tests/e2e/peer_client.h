// A plain client of a mic beside the program (parec, 10 ms fragments), read on
// its own thread, its arrivals timed on the caller's clock: when the server or
// the machine holds the audio back, it is held back from every client, and
// this one shows it. Given the mic's tone, it also follows the wave and times
// where it breaks: a break in what the server sent everyone.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stream_fixture.h"
#include "tone_check.h"

namespace e2e {

class PeerClient {
 public:
  // Starts reading mic at once; times are ms since start. tone_hz 0: no wave.
  PeerClient(const std::string& mic, Clock::time_point start, double tone_hz = 0);
  PeerClient(const PeerClient&) = delete;
  PeerClient& operator=(const PeerClient&) = delete;
  ~PeerClient() { finish(); }

  // Stops the reading thread and the client. The figures below may be read after it only.
  void finish();

  uint64_t bytes() const { return bytes_; }
  size_t reads() const { return arrivals_.size(); }
  size_t wave_breaks() const { return break_ms_.size(); }
  // The longest this client, too, went without audio across some point of [from_ms, to_ms].
  double longest_gap_across(double from_ms, double to_ms) const;
  // Whether this client's wave broke within near_ms of at_ms.
  bool broke_near(double at_ms, double near_ms) const;

 private:
  host::Proc p_;
  std::thread reader_;
  std::atomic<bool> stop_{false};  // set by finish(); the reader looks every 100 ms
  // Written by the reader thread only until finish() joins it.
  std::vector<double> arrivals_;  // ms since start of each read that brought bytes
  uint64_t bytes_ = 0;
  std::optional<ToneCheck> wave_;
  std::vector<double> break_ms_;  // arrival of the read that brought each of wave_->jumps()
};

}  // namespace e2e
