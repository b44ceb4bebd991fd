// The writer's urgency on macOS: the user-interactive quality-of-service class.
#include "platform/thread_qos.h"

#include <pthread.h>
#include <pthread/qos.h>

void thread_qos_interactive() { pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0); }
