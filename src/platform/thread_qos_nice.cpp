// The writer's urgency on Linux: nice -10, a higher priority, for this thread
// alone. It is not a real-time class on purpose: the writer blocks in write() on a pipe and
// must never starve the rest of the system if the host stops reading.
#include "platform/thread_qos.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

void thread_qos_interactive() {
  // Without the privilege this fails, and the thread keeps the default priority.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -10);
}
