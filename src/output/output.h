// The output stream: the only writer of standard output, the status queue that
// feeds it events, and the drain that turns ring records into audio frames.
//
// Frame: 0xA5, kind ('S' status, 'A' audio), uint32 LE length of what follows;
// audio frames then carry an int32 LE generation and float32 LE samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>

// What the writer drains and what ends it.
#include "status/quitting.h"
#include "status/status.h"

constexpr uint8_t k_frame_marker = 0xA5;
constexpr uint8_t k_kind_status = 0x53;
constexpr uint8_t k_kind_audio = 0x41;
constexpr uint32_t k_frame_max_samples = 4096;  // 256 ms at 16 kHz

// The writer thread's entry: one writer cycle per wake-up until quitting.
void* writer_main_p(void*);

// Writes every queued event as a status frame, in queue order, and the audio
// that was in the ring when they were taken, each event exactly where it was
// queued among the audio (after the records published before it, before those
// published after), together with whatever else the cycle gathered, in as few
// writes as the batch allows. 0, or -1 when a write failed (the rest are freed
// unwritten). Writer thread only.
int flush_status();

// ---- Frames ---------------------------------------------------------------
// Frames are gathered into a batch and written together with writev(2); the
// batch is written when it is full and by frame_flush. All writer thread only
// (or a test). A failed write fails every frame not yet written.

// Writes one whole frame on the output, after the frames gathered before it, in
// one gathered write. 0, or -1 on a failed write.
int write_frame(uint8_t kind, const void* payload, uint32_t length, int32_t gen, int has_gen);

// Adds one frame to the batch; payload must stay in place until the batch is
// written. 0, or -1 when the batch had to be written first and that failed.
int frame_add(uint8_t kind, const void* payload, uint32_t length, int32_t gen, int has_gen);
// Adds a status frame with a copy of text, which the caller may reuse at once.
int frame_add_text(const char* text);
// Room in the batch for one audio frame's samples (up to 4096), to be filled and
// then added with frame_add_staged; null when making the room failed. Nothing
// but frame_add_staged may be added between the two.
float* frame_stage();
void frame_add_staged(uint32_t samples, int32_t gen);
// Writes every frame in the batch. 0, or -1 on a failed write.
int frame_flush();

// Writes every whole record that is in the ring when it begins (and none that
// arrives meanwhile) as audio frames of up to 4096 samples of one generation,
// each new generation preceded by its "first-audio" event, and each gap left by
// dropped records marked by an "overflow" event where it lies. For a generation
// whose open asked (silence_ask), "silent" follows the sample that completes a
// second of digital silence (zeros, subnormals) and "sound" precedes the first
// sample after it that is not silence, each splitting the audio frame it falls in.
// drain writes them at once; drain_gather leaves them in the batch for the
// cycle's one write. 0, or -1 on a failed write. Writer thread only.
int drain();
int drain_gather();
// drain_gather, but only the records that end at or before the ring counter
// value end (a value ring_published has given, such as an event's
// audio_before).
int drain_gather_to(uint64_t end);

// ---- Tests and benchmarks only: the program never calls these -------------
// No writer may run meanwhile.

// Where frames go: file descriptor 1 through writev(2), as at start-up, unless
// redirected here. Frames gathered for the old output and not yet written are
// dropped.
using frame_writev_fn = ssize_t (*)(int fd, const iovec* iov, int iovcnt);
void set_frame_output(int fd, frame_writev_fn fn = ::writev);

// Makes the drain forget the generation it announced last and its count of
// zeros, as at start-up, so that the next record's generation is announced
// (and counted from its start) whatever it is.
void drain_forget_gen();

// The output back to how start-up leaves it: quitting clear, the status queue
// open and empty (its events dropped unwritten), no open's ask remembered, no
// frame gathered, the drain announcing the next generation whatever it is,
// frames to standard output.
void output_reset();
