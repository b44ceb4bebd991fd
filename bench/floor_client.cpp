// The audio library's floor: the thinnest capture client with pemble-mic's own
// context and device configuration (the same backend, 16 kHz mono float32 in
// 10 ms periods, real-time audio thread), writing each callback's samples to
// standard output with one write(2). What pemble-mic costs beyond this is the
// program's own.
//
//   pemble_floor [SECONDS]     capture the default input until killed, or for SECONDS
//
// Standard output carries raw float32 samples only. At exit one line on standard
// error gives the device's start-up times, for the benchmark to read:
//   pemble_floor: init_ms=I start_ms=S first_callback_ms=F
// (F: from the device start call to the first data callback; -1 if none came).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "capture/context.h"
#include "capture/device.h"
#include "floor_run.h"
#include "platform/clock.h"

namespace {

std::atomic<double> first_callback_at{-1};  // relaxed: read by main only after the device is stopped
std::atomic<int> write_failed{0};

// Writes straight from the audio thread, as the thinnest client would; a reader
// that has gone away ends the process through the signal main waits for.
void on_floor_data(ma_device*, void*, const void* input, ma_uint32 frames) {
  if (first_callback_at.load(std::memory_order_relaxed) < 0) first_callback_at.store(now_ms(), std::memory_order_relaxed);
  if (!input || frames == 0 || write_failed.load(std::memory_order_relaxed)) return;
  const auto* p = static_cast<const char*>(input);
  size_t left = size_t{frames} * sizeof(float);
  while (left > 0) {
    ssize_t n = write(1, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_failed.store(1, std::memory_order_relaxed);
      kill(getpid(), SIGTERM);
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

int usage() {
  fprintf(stderr, "usage: pemble_floor [SECONDS]   capture the default input to stdout until killed, or for SECONDS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds;
  if (!floor_parse_seconds(argc, argv, seconds)) return usage();
  floor_block_stop_signals();

  if (!context_create()) {
    fprintf(stderr, "pemble_floor: no audio backend\n");
    return 1;
  }
  ma_device_config config = device_config(nullptr);
  config.dataCallback = on_floor_data;
  config.notificationCallback = nullptr;
  static ma_device device;
  double t_init = now_ms();
  ma_result result = context_device_init(config, device);
  if (result != MA_SUCCESS) {
    fprintf(stderr, "pemble_floor: device init failed: %s\n", ma_result_description(result));
    context_release();
    return 1;
  }
  double t_start = now_ms();
  result = ma_device_start(&device);
  double t_started = now_ms();
  if (result != MA_SUCCESS) {
    fprintf(stderr, "pemble_floor: device start failed: %s\n", ma_result_description(result));
    ma_device_uninit(&device);
    context_release();
    return 1;
  }

  floor_wait(seconds);

  // Stop first: with a stream gone quiet, uninit alone can wait forever.
  ma_device_stop(&device);
  ma_device_uninit(&device);
  context_release();
  double first = first_callback_at.load(std::memory_order_relaxed);
  fprintf(stderr, "pemble_floor: init_ms=%.3f start_ms=%.3f first_callback_ms=%.3f\n", t_start - t_init,
          t_started - t_start, first < 0 ? -1.0 : first - t_start);
  return write_failed.load() ? 1 : 0;
}
