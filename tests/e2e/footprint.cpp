#include "footprint.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testbed.h"

namespace e2e {

long mic_clients() {
  std::string out;
  if (pactl({"list", "short", "clients"}, &out) != 0) return -1;
  std::istringstream lines(out);
  std::string line;
  long n = 0;
  while (std::getline(lines, line))
    if (line.find("pemble-mic") != std::string::npos) ++n;
  return n;
}

Footprint footprint(pid_t pid) { return {proc::memory(pid), proc::open_fds(pid), -1}; }

Footprint footprint(pid_t pid, long want_clients) {
  Footprint f = footprint(pid);
  f.clients = settled(mic_clients, want_clients);
  return f;
}

std::string describe(const Footprint& f) {
  std::ostringstream s;
  s << "RSS " << f.memory.rss_kib << " kB, HWM " << f.memory.hwm_kib << " kB, " << f.fds << " fds";
  if (f.clients >= 0) s << ", " << f.clients << " clients";
  return s.str();
}

void expect_nothing_left(const Footprint& before, const Footprint& after, double rss_slack_kib) {
  EXPECT_EQ(after.clients, before.clients) << "server connections left behind";
  EXPECT_EQ(after.fds, before.fds) << "open files left behind";
  EXPECT_GT(before.memory.rss_kib, 0) << "the process's memory could not be read";
  EXPECT_LE(after.memory.rss_kib - before.memory.rss_kib, rss_slack_kib)
      << "before: " << describe(before) << "; after: " << describe(after);
}

void expect_no_capture_stream() {
  EXPECT_EQ(settled(capture_stream_count, size_t{0}), 0u) << "a capture stream is left on the server";
}

}  // namespace e2e
