// The first-audio stamps: when the first audio of each generation reached the
// capture callback, against when its open began. The capture callback stamps
// (one producer, no lock: a counter published with release); the writer's drain
// reads a generation's delay when it reaches its first record; the open stores
// when it began. No lock: every value is an atomic, its ordering said beside it.
#pragma once

#include <atomic>
#include <cstdint>

// No generation yet: wider than any generation, so that the first audio of
// generation 0 is stamped and announced like any other.
constexpr int64_t k_no_gen = INT64_MIN;
extern std::atomic<int64_t> first_gen;  // generation of the last first-audio stamp, or k_no_gen
extern std::atomic<double> first_at;    // relaxed; stored before first_gen
extern std::atomic<double> open_at;     // relaxed; stored by open before cur_gen

// Stamps the first audio of generation g, captured now (monotonic ms). The
// capture callback, once per generation; no lock, no allocation.
void first_audio_stamp(int32_t g);

// The delay from its open to the first audio of gen, as the capture callback
// stamped it, if it is among the latest generations stamped. The writer's
// drain, for the first record of gen it reads (published after the stamp).
bool first_delay_of(int32_t gen, double& ms);

// ---- Tests and benchmarks only: the program never calls these -------------

// Forgets every stamp so far: no generation stamped. No callback may run meanwhile.
void first_audio_reset();
