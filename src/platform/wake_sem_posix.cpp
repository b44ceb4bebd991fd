// The wake semaphore on Linux: a POSIX semaphore, waited on with the monotonic
// clock so that a change of the wall clock never stretches a warm window.
#include "platform/wake_sem.h"

#include <cerrno>
#include <cmath>
#include <semaphore.h>
#include <time.h>

namespace {
sem_t wake;  // created once in main; lives until the process ends
}

bool wake_sem_create() { return sem_init(&wake, 0, 0) == 0; }

void wake_sem_signal() { sem_post(&wake); }

bool wake_sem_wait_ms(double ms) {
  if (ms < 0) {
    while (sem_wait(&wake) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  // Deadlines beyond a day are capped: the caller re-computes its wait every cycle.
  double ns = std::floor(std::fmin(ms, 86400000.0) * 1e6);
  long long add = static_cast<long long>(ns);
  at.tv_sec += static_cast<time_t>(add / 1000000000LL);
  at.tv_nsec += static_cast<long>(add % 1000000000LL);
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (sem_clockwait(&wake, CLOCK_MONOTONIC, &at) == 0) return true;
    if (errno != EINTR) return false;
  }
}
