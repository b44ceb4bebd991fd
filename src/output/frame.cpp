// The frame writer. Only the writer thread writes the output, so frames never
// interleave and no lock is needed here.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "output/output.h"

namespace {

int out_fd = 1;
frame_write_fn out_write = ::write;

// Writes all n bytes; an interrupted or partial write goes on where it stopped.
int write_all(const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t done = out_write(out_fd, p, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (done == 0) return -1;  // no progress: treat as a closed stream
    p += done;
    n -= static_cast<size_t>(done);
  }
  return 0;
}

}  // namespace

void set_frame_output(int fd, frame_write_fn fn) {
  out_fd = fd;
  out_write = fn;
}

int write_frame(uint8_t kind, const void* payload, uint32_t length, int32_t gen, int has_gen) {
  uint32_t total = has_gen ? length + 4 : length;
  uint8_t header[6] = {k_frame_marker, kind, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8),
                       static_cast<uint8_t>(total >> 16), static_cast<uint8_t>(total >> 24)};
  if (write_all(header, sizeof header) != 0) return -1;
  if (has_gen) {
    auto g = static_cast<uint32_t>(gen);
    uint8_t gen_bytes[4] = {static_cast<uint8_t>(g), static_cast<uint8_t>(g >> 8), static_cast<uint8_t>(g >> 16),
                            static_cast<uint8_t>(g >> 24)};
    if (write_all(gen_bytes, sizeof gen_bytes) != 0) return -1;
  }
  if (length > 0 && write_all(static_cast<const uint8_t*>(payload), length) != 0) return -1;
  return 0;
}
