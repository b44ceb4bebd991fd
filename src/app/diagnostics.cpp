// The diagnostic modes: version, device list and a timed probe of the default
// microphone, printed as plain text for a person at a terminal.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <vector>

#include "app/app.h"
#include "capture/callbacks.h"
#include "capture/context.h"
#include "capture/dev_lock.h"
#include "capture/device.h"
#include "capture/device_list.h"
#include "capture/first_audio.h"
#include "capture/open.h"
#include "capture/route.h"
#include "capture/session.h"
#include "platform/clock.h"
#include "protocol/devices.h"
#include "protocol/events.h"
#include "ring/ring.h"

namespace {

constexpr char k_usage[] =
    "usage: pemble-mic [--version | --list | --probe [ms]]  (no argument: Pemble's protocol on stdin/stdout)\n";

int print_list() {
  ma_device_info* infos = nullptr;
  ma_uint32 count = 0;
  std::vector<const char*> transports;
  if (list_capture_devices(&infos, &count, transports) != MA_SUCCESS) return 2;
  printf("backend %s, %u capture device(s)\n", context_backend_name(), count);
  for (ma_uint32 i = 0; i < count; ++i)
    printf("%s %-9s  %s\n", infos[i].isDefault ? "*" : " ", transports[i], infos[i].name);
  return 0;
}

// What the probe captured: its samples, and how many of them were not exact
// zeros (none at all is a muted microphone, or one the program may not use).
struct Captured {
  uint64_t samples = 0;
  uint64_t sound = 0;
};

// Gives back every record in the ring and adds what they held to got: the
// probe has no writer, so it is the ring's consumer itself, and the ring never
// fills however long the probe runs.
void consume_ring(Captured& got) {
  const uint64_t end = ring_published();
  RingRecord rec;
  while (ring_peek(end, rec)) {
    if (rec.count != k_gap_count) {
      got.samples += rec.count;
      float part[256];
      for (uint64_t at = 0; at < rec.count; at += 256) {
        const uint64_t n = rec.count - at < 256 ? rec.count - at : 256;
        ring_copy_samples(rec, at, n, part);
        for (uint64_t i = 0; i < n; ++i) got.sound += part[i] != 0.0f;
      }
    }
    ring_consume(rec);
  }
}

constexpr char k_digital_silence[] =
    "the microphone delivered digital silence (every sample exactly zero): it is muted, or this program is not "
    "allowed to use it (on a Mac: System Settings \u203a Privacy & Security \u203a Microphone)\n";

int probe(const char* duration_arg) {
  double duration = duration_arg ? atof(duration_arg) : 1000;
  double t0 = now_ms();
  streaming_start(1);
  if (!ring_alloc()) return 2;
  // The probe is the only thread here; the lock keeps the device's rules the same.
  MutexLock lock(dev_lock);
  ma_device_id id;
  bool avoided = false;
  ma_result result = device_start_default(id, false, avoided);
  if (result != MA_SUCCESS) {
    printf("open failed: %s\n", ma_result_description(result));
    return 3;
  }
  double t1 = now_ms();
  Captured got;
  while (now_ms() - t0 < duration) {
    usleep(5000);
    consume_ring(got);
  }
  consume_ring(got);
  // Named as what was heard: where the server put the stream.
  ma_device_info heard;
  char name[k_dev_name_bytes];
  snprintf(name, sizeof name, "%s", route_moved_name(heard) ? heard.name : device_name());
  device_teardown();
  double at = 0;
  double first = first_audio_at(at) ? at - t0 : -1;
  printf("device %s: opened in %.1f ms, first audio %.1f ms after the open, %.0f ms of audio in %.0f ms\n", name,
         t1 - t0, first, static_cast<double>(got.samples) / 16.0, duration);
  if (got.samples > 0 && got.sound == 0) fputs(k_digital_silence, stdout);
  return 0;
}

}  // namespace

int run_diagnostic(int argc, char** argv) {
  const char* mode = argv[1];
  if (strcmp(mode, "--version") == 0) {
    printf("pemble-mic %s (miniaudio %s)\n", k_version, k_miniaudio_version);
    return 0;
  }
  bool have_context;
  {
    MutexLock lock(dev_lock);  // the one thread here; the lock keeps the context's rules the same
    have_context = context_create();
  }
  if (!have_context) {
    fputs("pemble-mic: no audio backend\n", stderr);
    return 2;
  }
  int code;
  if (strcmp(mode, "--list") == 0) {
    code = print_list();
  } else if (strcmp(mode, "--probe") == 0) {
    code = probe(argc > 2 ? argv[2] : nullptr);
  } else {
    fputs(k_usage, stderr);
    code = 1;
  }
  context_release();
  return code;
}
