// The silence detector of the drain: a count of digital silence in the audio
// of the generation the drain reads, for a host whose open asked for "silent"
// and "sound". Silence is zero or a subnormal float; one second of it (16000
// samples) is "silent", and the first sample heard after that is "sound". The
// count goes on across records, frames and cycles and starts again with each
// generation; a gap neither ends it nor adds to it. Writer thread only.
#pragma once

#include <cstdint>

enum class Heard { nothing_new, silent, sound };

// Follows generation g, whose audio the drain reads now: a generation not the
// one counted starts a count of its own. Whether g's open asked.
bool silence_follow(int32_t g);

// How many of the m samples at x come before the next event, and which event
// (nothing_new: none among them, and the count has taken them all). "silent"
// goes right after the sample that completes the second, "sound" right before
// the first sample heard after it. Only for a generation that asked.
uint32_t silence_scan(const float* x, uint32_t m, Heard& heard);

// Forgets the generation counted and its count.
void silence_forget();
