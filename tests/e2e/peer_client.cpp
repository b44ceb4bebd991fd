/*
 * Spawns parec on one mic and, on a thread of its own, timestamps each read that brings bytes,
 * feeding the samples to a tone check when a tone is given. The gap and break queries scan these
 * records without a lock, which is why finish() has to join the thread first.
 */
#include "peer_client.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "testbed.h"

namespace e2e {

PeerClient::PeerClient(const std::string& mic, Clock::time_point start, double tone_hz) {
  if (tone_hz > 0) wave_.emplace(tone_hz);
  if (!host::spawn(p_, "parec",
                   {"--raw", "--format=float32le", "--rate=16000", "--channels=1", "--latency-msec=10", "-d", mic},
                   testbed_env())) {
    ADD_FAILURE() << "parec: " << p_.last_error();
    return;
  }
  reader_ = std::thread([this, start] {
    std::string chunk, partial;
    while (!stop_.load()) {
      if (!p_.read_more(100)) continue;
      chunk.clear();
      size_t n = p_.read_raw(chunk);
      if (n == 0) continue;
      double at = ms_since(start);
      arrivals_.push_back(at);
      bytes_ += n;
      if (!wave_) continue;
      partial += chunk;
      // A read may end inside a 4-byte float: of 10 bytes, 8 are fed and 2 wait for the next
      // chunk.
      size_t whole = partial.size() / 4 * 4;
      for (size_t i = 0; i < whole; i += 4) {
        float v;
        std::memcpy(&v, partial.data() + i, 4);
        wave_->feed(v);
      }
      partial.erase(0, whole);
      while (break_ms_.size() < wave_->jumps().size()) break_ms_.push_back(at);
    }
  });
}

void PeerClient::finish() {
  stop_.store(true);
  if (reader_.joinable()) reader_.join();
  if (p_.pid() > 0 && !p_.exit_code()) host::kill_hard(p_);
}

// A gap touching the window counts in full: arrivals at 90 and 130 give 40 for 100 to 110.
double PeerClient::longest_gap_across(double from_ms, double to_ms) const {
  double longest = 0;
  for (size_t i = 1; i < arrivals_.size(); ++i)
    if (arrivals_[i - 1] < to_ms && arrivals_[i] > from_ms)
      longest = std::max(longest, arrivals_[i] - arrivals_[i - 1]);
  return longest;
}

bool PeerClient::broke_near(double at_ms, double near_ms) const {
  return std::any_of(break_ms_.begin(), break_ms_.end(), [&](double b) { return std::abs(b - at_ms) <= near_ms; });
}

}  // namespace e2e
