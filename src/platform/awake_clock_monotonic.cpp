// Awake time on Linux: CLOCK_MONOTONIC, which does not count time the system
// is suspended (clock_gettime(2); CLOCK_BOOTTIME is the one that does).
#include "platform/awake_clock.h"

#include <time.h>

double awake_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}
