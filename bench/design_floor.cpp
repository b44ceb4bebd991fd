// The program's own design at its thinnest: pemble-mic's context and device
// configuration, and its thread hop with nothing else. The capture callback
// copies each period into a ring of fixed slots and posts a semaphore; a writer
// thread waits on it and writes each record as one framed writev (the program's
// audio frame: marker, kind, length, generation, samples). No status queue, no
// stall watch, no session, no priority of its own. What pemble-mic costs beyond
// this is what its design does not need.
//
//   pemble_design_floor [SECONDS]   capture the default input until killed, or for SECONDS
//
// Standard output carries audio frames of generation 1 only.
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "capture/context.h"
#include "capture/dev_lock.h"
#include "capture/device.h"
#include "floor_run.h"

namespace {

constexpr uint32_t k_slot_samples = 160;  // one 10 ms period at 16 kHz
constexpr uint32_t k_slots = 4096;        // about 41 s of periods, as the program's ring holds about 65

struct Slot {
  uint32_t count;
  float samples[k_slot_samples];
};
Slot slots[k_slots];
std::atomic<uint64_t> slot_w{0};  // slots published by the callback
std::atomic<uint64_t> slot_r{0};  // slots given back by the writer
std::atomic<int> done{0};
sem_t wake;

void on_design_data(ma_device*, void*, const void* input, ma_uint32 frames) {
  if (!input) return;
  const auto* in = static_cast<const float*>(input);
  for (ma_uint32 at = 0; at < frames; at += k_slot_samples) {
    uint64_t w = slot_w.load(std::memory_order_relaxed);
    if (w - slot_r.load(std::memory_order_acquire) == k_slots) return;  // full: dropped
    Slot& s = slots[w % k_slots];
    s.count = frames - at < k_slot_samples ? frames - at : k_slot_samples;
    memcpy(s.samples, in + at, s.count * sizeof(float));
    slot_w.store(w + 1, std::memory_order_release);
  }
  sem_post(&wake);
}

void* writer_main_p(void*) {
  while (!done.load()) {
    while (sem_wait(&wake) != 0 && errno == EINTR) {
    }
    uint64_t end = slot_w.load(std::memory_order_acquire);
    for (uint64_t r = slot_r.load(std::memory_order_relaxed); r != end; ++r) {
      Slot& s = slots[r % k_slots];
      uint8_t head[10] = {0xA5, 0x41};
      uint32_t len = 4 + 4 * s.count;
      int32_t gen = 1;
      memcpy(head + 2, &len, 4);  // little-endian hosts only, as the benchmark runs
      memcpy(head + 6, &gen, 4);
      iovec iov[2] = {{head, sizeof head}, {s.samples, 4 * size_t{s.count}}};
      if (writev(1, iov, 2) < 0 && errno != EINTR) {
        done.store(1);
        kill(getpid(), SIGTERM);
        return nullptr;
      }
      slot_r.store(r + 1, std::memory_order_release);
    }
  }
  return nullptr;
}

int usage() {
  fprintf(stderr, "usage: pemble_design_floor [SECONDS]   capture the default input to stdout until killed, or for SECONDS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds;
  if (!floor_parse_seconds(argc, argv, seconds)) return usage();
  floor_block_stop_signals();
  sem_init(&wake, 0, 0);
  pthread_t writer;
  pthread_create(&writer, nullptr, writer_main_p, nullptr);

  bool have_context;
  {
    MutexLock lock(dev_lock);  // the context's rules, as in the program
    have_context = context_create();
  }
  if (!have_context) {
    fprintf(stderr, "pemble_design_floor: no audio backend\n");
    return 1;
  }
  ma_device_config config = device_config(nullptr);
  config.dataCallback = on_design_data;
  config.notificationCallback = nullptr;
  static ma_device device;
  ma_result result = context_device_init(config, device);
  if (result == MA_SUCCESS) result = ma_device_start(&device);
  if (result != MA_SUCCESS) {
    fprintf(stderr, "pemble_design_floor: device failed: %s\n", ma_result_description(result));
    return 1;
  }

  floor_wait(seconds);

  ma_device_stop(&device);
  ma_device_uninit(&device);
  done.store(1);
  sem_post(&wake);
  pthread_join(writer, nullptr);
  context_release();
  return 0;
}
