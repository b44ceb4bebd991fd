/* The simulated system's clocks: macOS's CLOCK_UPTIME_RAW, which counts awake
   time only (clock_gettime(3) on macOS), on the simulator's clock, where a
   simulated sleep stops it. Only the platform files of the simulator's build
   see this header; every other clock is the C library's. */
#pragma once
#include_next <time.h>
#ifndef CLOCK_UPTIME_RAW
#define CLOCK_UPTIME_RAW 8 /* macOS's _CLOCK_UPTIME_RAW */
#ifdef __cplusplus
extern "C" {
#endif
int pemble_sim_clock_gettime(clockid_t clock, struct timespec* ts);
#ifdef __cplusplus
}
#endif
#define clock_gettime pemble_sim_clock_gettime
#endif
