// How the floor clients run: their argument, their stop signals, their wait.
#include "floor_run.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

namespace {

// Shared by the blocking and the waiting, so that both cover the same signals.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

}  // namespace

bool floor_parse_seconds(int argc, char** argv, double& seconds) {
  seconds = -1;
  if (argc > 2) return false;
  if (argc == 2) {
    char* end = nullptr;
    seconds = strtod(argv[1], &end);
    // An empty argument passes the end check but parses as 0; the negated comparison also rejects
    // NaN.
    if (*end != '\0' || !(seconds > 0)) return false;
  }
  return true;
}

void floor_block_stop_signals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a closed pipe then fails with EPIPE instead of killing the process before its exit
  // line.
  signal(SIGPIPE, SIG_IGN);
}

void floor_wait(double seconds) {
  sigset_t set = stop_signals();
  if (seconds > 0) {
    double whole = std::floor(seconds);
    // 0.25 gives 0 s and 250000000 ns.
    timespec limit{static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
    // A timeout fails with EAGAIN, which ends the loop.
    while (sigtimedwait(&set, nullptr, &limit) < 0 && errno == EINTR) {
    }
  } else {
    int sig = 0;
    sigwait(&set, &sig);
  }
}
