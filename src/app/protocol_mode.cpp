// Protocol mode: start-up, the request loop and shutdown, in that order.
#include <csignal>
#include <cstdio>
#include <pthread.h>

#include "app/app.h"
#include "app/requests.h"
#include "capture/context.h"
#include "capture/dev_lock.h"
#include "capture/session.h"
#include "output/output.h"
#include "platform/wake_sem.h"
#include "protocol/events.h"
#include "ring/ring.h"
#include "status/quitting.h"
#include "status/status.h"

namespace {

void greet(bool have_context) {
  if (!have_context) {
    status(k_ev_context_error);
    return;
  }
  char text[k_hello_cap];
  status(ev_hello(text, context_backend_name()));
}

void serve_requests() {
  while (!quitting_now() && handle_next_line(stdin)) {
  }
}

// The device is closed before quitting is set, so the writer's last pass still
// writes the "closed" event.
void shut_down(pthread_t writer) {
  session_close("quit");
  quitting_set();
  wake_sem_signal();
  pthread_join(writer, nullptr);
  context_release();
}

}  // namespace

int run_protocol() {
  // A host that goes away must fail our writes (EPIPE), not kill the process.
  signal(SIGPIPE, SIG_IGN);
  if (!ring_alloc()) return 2;
  pthread_t writer;
  if (pthread_create(&writer, nullptr, writer_main_p, nullptr) != 0) return 2;
  bool have_context;
  {
    // The writer runs already: the context is made under the lock that guards it.
    MutexLock lock(dev_lock);
    have_context = session_begin();
  }
  greet(have_context);
  serve_requests();
  shut_down(writer);
  return 0;
}
