// The wake semaphore on macOS: a libdispatch semaphore.
#include "platform/wake_sem.h"

#include <cmath>
#include <dispatch/dispatch.h>

namespace {
dispatch_semaphore_t wake;  // created once in main; lives until the process ends
}

bool wake_sem_create() {
  wake = dispatch_semaphore_create(0);
  return wake != nullptr;
}

void wake_sem_signal() { dispatch_semaphore_signal(wake); }

bool wake_sem_wait_ms(double ms) {
  if (ms < 0) return dispatch_semaphore_wait(wake, DISPATCH_TIME_FOREVER) == 0;
  auto ns = static_cast<int64_t>(std::floor(std::fmin(ms, 86400000.0) * 1e6));
  return dispatch_semaphore_wait(wake, dispatch_time(DISPATCH_TIME_NOW, ns)) == 0;
}
