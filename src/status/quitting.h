// The process is ending. Set once: by the main thread when protocol mode shuts
// down (app/protocol_mode.cpp), or by the writer when a write fails and the host
// is gone (output/writer.cpp). Read by the request loop, the writer, and the
// open, which opens nothing for a host that can no longer be written to.
#pragma once

// Sets the flag; it is never cleared (but by a test). Any thread.
void quitting_set();

// Whether the flag is set. Any thread.
bool quitting_now();

// ---- Tests only: the program never calls this ------------------------------

// Clears the flag, as at start-up. No writer may run meanwhile.
void quitting_clear();
