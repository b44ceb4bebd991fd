// Monotonic milliseconds: every time, delay and deadline in the program uses this clock.
#pragma once

#include <time.h>

// Any thread, also the capture callback (no lock, no allocation).
inline double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}
