// How urgent the writer thread is: it carries the audio to the host, so it should
// be scheduled ahead of ordinary work.
#pragma once

// Raises the calling thread's urgency where the system allows it; failures are
// ignored (an ordinary thread still works). Writer thread, once, at its start.
void thread_qos_interactive();
