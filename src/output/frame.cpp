// The frame writer. Only the writer thread writes the output, so frames never
// interleave and no lock is needed here.
//
// The frames of one writer cycle are gathered and go out in one writev(2): each
// write wakes the host's reader and costs a system call, and nothing in the
// stream needs them apart. The batch keeps only pointers to payloads, so what
// a frame points at must stay put until the batch is written.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "output/output.h"

namespace {

constexpr int k_batch_frames = 64;
// Two pieces a frame (header with generation, payload), within the system's limit.
constexpr int k_batch_iov = std::min(2 * k_batch_frames, IOV_MAX);
constexpr size_t k_batch_bytes = 288 << 10;   // at most this much waits for one write: 16 full audio frames and texts
constexpr size_t k_stage_samples = 16 * k_frame_max_samples;  // audio payloads of one batch
constexpr size_t k_text_bytes = 4096;         // copied status texts of one batch

int out_fd = 1;
frame_writev_fn out_writev = ::writev;

// Writer thread only.
struct Batch {
  iovec iov[k_batch_iov];
  int iov_n = 0;
  uint8_t heads[k_batch_frames][10];  // header and generation of each frame
  int frames = 0;
  size_t bytes = 0;
  float stage[k_stage_samples];  // audio payloads, handed out by frame_stage
  size_t stage_used = 0;
  char texts[k_text_bytes];
  size_t texts_used = 0;
};
Batch batch;

void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Writes every byte the iovecs hold; an interrupted or partial write goes on
// from the exact byte where it stopped, across iovec boundaries.
int writev_all(iovec* iov, int n) {
  while (n > 0) {
    ssize_t done = out_writev(out_fd, iov, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (done == 0) return -1;  // no progress: treat as a closed stream
    auto left = static_cast<size_t>(done);
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return 0;
}

// Writes the batch first when one more frame of length payload bytes, with
// stage samples and text bytes of its own, would not fit. A frame added after
// this never needs a flush, so nothing it points at can be reused under it.
int make_room(uint32_t length, size_t stage, size_t text) {
  bool fits = batch.frames < k_batch_frames && batch.iov_n + 2 <= k_batch_iov &&
              (batch.bytes == 0 || batch.bytes + 10 + length <= k_batch_bytes) &&
              batch.stage_used + stage <= k_stage_samples && batch.texts_used + text <= k_text_bytes;
  return fits ? 0 : frame_flush();
}

// Empties the batch, written or not: what it pointed at is free again.
void batch_clear() {
  batch.iov_n = 0;
  batch.frames = 0;
  batch.bytes = 0;
  batch.stage_used = 0;
  batch.texts_used = 0;
}

void add(uint8_t kind, const void* payload, uint32_t length, int32_t gen, int has_gen) {
  uint8_t* head = batch.heads[batch.frames++];
  size_t head_bytes = has_gen ? 10 : 6;
  head[0] = k_frame_marker;
  head[1] = kind;
  put_le32(head + 2, has_gen ? length + 4 : length);
  if (has_gen) put_le32(head + 6, static_cast<uint32_t>(gen));
  batch.iov[batch.iov_n++] = {head, head_bytes};
  // A zero-length payload adds nothing to the write.
  if (length > 0) batch.iov[batch.iov_n++] = {const_cast<void*>(payload), length};
  batch.bytes += head_bytes + length;
}

}  // namespace

void set_frame_output(int fd, frame_writev_fn fn) {
  out_fd = fd;
  out_writev = fn;
  batch_clear();
}

int frame_add(uint8_t kind, const void* payload, uint32_t length, int32_t gen, int has_gen) {
  if (make_room(length, 0, 0) != 0) return -1;
  add(kind, payload, length, gen, has_gen);
  return 0;
}

int frame_add_text(const char* text) {
  size_t n = strlen(text);
  if (n > k_text_bytes) return write_frame(k_kind_status, text, static_cast<uint32_t>(n), 0, 0);
  if (make_room(static_cast<uint32_t>(n), 0, n) != 0) return -1;
  char* copy = batch.texts + batch.texts_used;
  memcpy(copy, text, n);
  batch.texts_used += n;
  add(k_kind_status, copy, static_cast<uint32_t>(n), 0, 0);
  return 0;
}

float* frame_stage() {
  if (make_room(4 * k_frame_max_samples, k_frame_max_samples, 0) != 0) return nullptr;
  return batch.stage + batch.stage_used;
}

void frame_add_staged(uint32_t samples, int32_t gen) {
  add(k_kind_audio, batch.stage + batch.stage_used, samples * 4, gen, 1);
  batch.stage_used += samples;
}

int frame_flush() {
  int result = batch.iov_n > 0 ? writev_all(batch.iov, batch.iov_n) : 0;
  batch_clear();
  return result;
}

int write_frame(uint8_t kind, const void* payload, uint32_t length, int32_t gen, int has_gen) {
  if (frame_add(kind, payload, length, gen, has_gen) != 0) return -1;
  return frame_flush();
}
