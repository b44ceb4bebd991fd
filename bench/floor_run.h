// How the two floor clients (floor_client.cpp, design_floor.cpp) run: their
// one argument, and the wait until they are told to stop or their time is up.
// Written once so that the two floors differ only in how they capture.
#pragma once

// Reads the optional SECONDS argument: seconds is negative without it (run
// until stopped). False when the arguments are not [SECONDS] with SECONDS > 0.
bool floor_parse_seconds(int argc, char** argv, double& seconds);

// Blocks the stop signals (SIGINT, SIGTERM, SIGHUP) and ignores SIGPIPE. Main
// thread, before any other thread exists: every thread inherits the mask, so
// main alone takes the stop signals, in floor_wait, without waking up meanwhile.
void floor_block_stop_signals();

// Waits for a stop signal, or until seconds have passed (negative: no limit).
// Main thread, after floor_block_stop_signals.
void floor_wait(double seconds);
