/* The simulated system's libdispatch semaphore (dispatch/semaphore.h,
   dispatch/time.h): a count, a signal and a timed wait, as Apple documents them. */
#pragma once
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
typedef uint64_t dispatch_time_t;
typedef struct pemble_sim_dispatch_semaphore* dispatch_semaphore_t;
#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
dispatch_semaphore_t dispatch_semaphore_create(long value);
long dispatch_semaphore_signal(dispatch_semaphore_t dsema);
long dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout);
#ifdef __cplusplus
}
#endif
