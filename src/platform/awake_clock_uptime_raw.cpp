// Awake time on macOS: CLOCK_UPTIME_RAW, which the system's clock_gettime(3)
// describes as incrementing like CLOCK_MONOTONIC_RAW but not while the system
// is asleep (CLOCK_MONOTONIC there keeps counting through sleep).
#include "platform/awake_clock.h"

#include <time.h>

double awake_ms() {
  timespec ts{};
  clock_gettime(CLOCK_UPTIME_RAW, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}
