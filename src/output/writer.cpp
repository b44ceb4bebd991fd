// The writer thread: the only writer of standard output.
#include "capture/capture.h"
#include "output/output.h"
#include "platform/clock.h"
#include "platform/thread_qos.h"
#include "platform/wake_sem.h"
#include "protocol/protocol.h"

std::atomic<int> quitting{0};

namespace {

// How long to sleep: until a warm-window deadline, 50 ms while a loss waits for
// its close, without limit otherwise; never longer than the stall watch allows.
double cycle_wait_ms() {
  double wait = -1;
  int64_t until = hold_until.load();
  if (until >= 1) {
    wait = static_cast<double>(until) - now_ms();
    if (wait < 0) wait = 0;
  } else if (lost.load()) {
    wait = 50;
  }
  double watch = watch_wait_ms();
  if (watch >= 0 && (wait < 0 || watch < wait)) wait = watch;
  return wait;
}

bool session_due() {
  int64_t until = hold_until.load();
  if (until >= 1 && now_ms() >= static_cast<double>(until)) return true;
  return lost.load() != 0;
}

}  // namespace

void* writer_main_p(void*) {
  thread_qos_interactive();
  for (;;) {
    wake_sem_wait_ms(cycle_wait_ms());
    // The ring's audio, then the queued events, in one gathered write.
    if (flush_status() != 0) break;
    watch_check(now_ms());
    if (session_due()) {
      session_check();
      if (flush_status() != 0) break;
    }
    if (quitting.load()) {
      drain();
      flush_status();
      status_writer_gone();
      return nullptr;
    }
  }
  // A failed write: the host is gone. Nothing more is written, and the main
  // thread shuts down at its next line or at the end of its input. The host can
  // no longer receive the audio, so the microphone is released now, not then.
  quitting.store(1);
  status_writer_gone();
  release_device();
  return nullptr;
}
