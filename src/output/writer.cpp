// The writer thread: the only writer of standard output. Each wake-up is one
// writer cycle: the ring's audio and the queued events out in one write, then
// what the session needs (the stall watch, a close that is due).
#include <cstdlib>
#include <cstring>

#include "capture/session.h"
#include "output/output.h"
#include "platform/clock.h"
#include "platform/thread_qos.h"
#include "platform/wake_sem.h"
#include "ring/ring.h"
#include "status/quitting.h"
#include "status/status.h"

int flush_status() {
  // Each event stands among the audio where it was queued: after every record
  // published before it, before every record published after it, however far
  // behind a slow host has let the audio fall. So a reply never waits behind
  // audio captured after its request, and a "closed", queued once its device
  // can deliver nothing more, follows all of that device's audio. The drain
  // stops where the ring ended just before the take (or at the last event
  // taken, if that stands further on): an event queued after the take then
  // stands at or after that end, and goes out with the next cycle, still ahead
  // of the audio published after it. Read after the take, the end could pass
  // such an event.
  const uint64_t end = ring_published();
  Queued taken[k_queue_slots];
  int n = status_take(taken);
  int result = 0;
  for (int i = 0; i < n && result == 0; ++i) {
    result = drain_gather_to(taken[i].audio_before);
    if (result == 0)
      result = frame_add(k_kind_status, taken[i].text, static_cast<uint32_t>(strlen(taken[i].text)), 0, 0);
  }
  if (result == 0) result = drain_gather_to(end);
  if (result == 0) result = frame_flush();
  // Written or not, the copies are done with once the batch is.
  for (int i = 0; i < n; ++i) free(taken[i].text);
  return result;
}

void* writer_main_p(void*) {
  thread_qos_interactive();
  double now = now_ms();
  for (;;) {
    // The wait counts from the clock read at the end of the last cycle: what
    // ran since is a few microseconds, and a deadline is never met early.
    wake_sem_wait_ms(session_wait_ms(now));
    // The ring's audio, then the queued events, in one gathered write.
    if (flush_status() != 0) break;
    now = now_ms();
    session_stall_look(now);
    if (session_due(now)) {
      session_check();
      if (flush_status() != 0) break;
      now = now_ms();  // a close may take long: the next wait counts from its end
    }
    if (quitting_now()) {
      flush_status();  // what arrived during this cycle: audio, then events
      status_writer_gone();
      return nullptr;
    }
  }
  // A failed write: the host is gone. Nothing more is written, and the main
  // thread shuts down at its next line or at the end of its input. The host can
  // no longer receive the audio, so the microphone is released now, not then.
  quitting_set();
  status_writer_gone();
  session_close("quit");
  return nullptr;
}

// ---- Tests and benchmarks only ------------------------------------------------

void output_reset() {
  quitting_clear();
  status_reset();
  set_frame_output(1);
  drain_forget_gen();
  silence_ask_forget();
}
