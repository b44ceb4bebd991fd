// What a running pemble-mic holds that a leak would grow: resident memory, open
// files, connections to the audio server. Taken before and after a run of
// requests, and compared: the before/after leak check of the long tests.
#pragma once

#include <sys/types.h>

#include <string>

#include "proc_stats.h"

namespace e2e {

struct Footprint {
  proc::Memory memory;  // rss_kib, hwm_kib; -1 where unread
  long fds = -1;        // open files
  long clients = -1;    // the server's clients that are pemble-mic; -1 when not asked
};

// The server's clients that are pemble-mic (the test bed's own keepers and
// players, and pactl itself, are clients too). -1 when the server cannot be asked.
long mic_clients();

// The process's memory and open files, without asking the server.
Footprint footprint(pid_t pid);
// The same with its server clients, once they have settled to want (or after a
// few seconds, what they are then).
Footprint footprint(pid_t pid, long want_clients);

std::string describe(const Footprint& f);

// Fails unless after holds no more than before: the same clients and open
// files, and at most rss_slack_kib more resident memory (the allocator's pools
// may grow once and be reused).
void expect_nothing_left(const Footprint& before, const Footprint& after, double rss_slack_kib);

// Fails unless pemble-mic's capture streams are gone from the server within a few seconds.
void expect_no_capture_stream();

}  // namespace e2e
