// The first-audio stamps: when the first audio of each generation reached the
// capture callback, against when its open began. The capture callback stamps
// (one producer, no lock: a counter published with release); the writer's drain
// reads a generation's delay when it reaches its first record; the open stores
// when it began. No lock: every value is an atomic, its ordering said beside it.
#pragma once

#include <cstdint>

// No generation yet: wider than any generation, so that the first audio of
// generation 0 is stamped and announced like any other.
constexpr int64_t k_no_gen = INT64_MIN;

// When the open of the generation about to stream began (monotonic ms). The
// open, before it starts streaming that generation (callbacks.h). Main thread.
void first_audio_open(double at);

// Stamps the first audio of generation g, captured now (monotonic ms), unless
// g is stamped already. The capture callback, for each record it takes; no
// lock, no allocation.
void first_audio_stamp(int32_t g);

// The delay from its open to the first audio of gen, as the capture callback
// stamped it, if it is among the latest generations stamped. The writer's
// drain, for the first record of gen it reads (published after the stamp).
bool first_delay_of(int32_t gen, double& ms);

// first_delay_of, or, for a generation no longer among those kept, the delay of
// the last stamp from the last open. The writer's drain.
double first_audio_delay(int32_t gen);

// When the first audio of the last generation stamped arrived (monotonic ms);
// false when none was. The probe, after its device is torn down.
bool first_audio_at(double& at);

// ---- Tests and benchmarks only: the program never calls these -------------

// Forgets every stamp so far: no generation stamped. No callback may run meanwhile.
void first_audio_reset();

// The stamp's values themselves, for tests that set a state the program reaches
// only through a device, and read it back: the generation of the last stamp (or
// k_no_gen), when it arrived, when the open of the generation streaming began.
void first_audio_set_gen(int64_t gen);
int64_t first_audio_gen();
void first_audio_set_at(double at);
double first_audio_first_at();
void first_audio_set_open_at(double at);
double first_audio_open_at();
