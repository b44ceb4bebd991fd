// The rest of the simulated system that the program reaches: CoreFoundation's
// strings, libdispatch's semaphore, the quality-of-service class, the clocks
// (mach absolute time goes on through a sleep, CLOCK_UPTIME_RAW stops), and the
// frameworks themselves: the program and the audio library look Core Audio up
// at run time by its framework path, and the simulator's build routes those
// paths here (linked with --wrap=dlopen).
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "../include/dispatch/dispatch.h"
#include "../include/pthread/qos.h"
#include "sim.h"

struct __CFString {
  std::atomic<int> refs{1};
  std::string text;
};

namespace sim {
namespace {

std::mutex clock_m;
uint64_t slept_ns = 0;    // under clock_m
uint64_t sleep_start = 0;  // under clock_m; 0: awake

uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

thread_local qos_class_t thread_qos = QOS_CLASS_UNSPECIFIED;

}  // namespace

uint64_t now_ns() { return monotonic_ns(); }

uint64_t awake_ns() {
  std::lock_guard<std::mutex> lock(clock_m);
  const uint64_t now = monotonic_ns();
  return now - slept_ns - (sleep_start ? now - sleep_start : 0);
}

bool asleep() {
  std::lock_guard<std::mutex> lock(clock_m);
  return sleep_start != 0;
}

void sleep_begin() {
  std::lock_guard<std::mutex> lock(clock_m);
  if (!sleep_start) sleep_start = monotonic_ns();
}

void sleep_end() {
  std::lock_guard<std::mutex> lock(clock_m);
  if (sleep_start) slept_ns += monotonic_ns() - sleep_start;
  sleep_start = 0;
}

}  // namespace sim

struct pemble_sim_dispatch_semaphore {
  std::mutex m;
  std::condition_variable cv;
  long count;
};

extern "C" {

CFStringRef pemble_sim_cfstring(const char* utf8) {
  auto* s = new __CFString;
  s->text = utf8;
  return s;
}

Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex size, CFStringEncoding encoding) {
  if (!s || !buffer || size <= 0 || encoding != kCFStringEncodingUTF8) return 0;
  if (static_cast<CFIndex>(s->text.size()) + 1 > size) return 0;  // CFString gives nothing rather than a part
  std::memcpy(buffer, s->text.c_str(), s->text.size() + 1);
  return 1;
}

CFTypeRef CFRetain(CFTypeRef cf) {
  if (cf) ++const_cast<__CFString*>(static_cast<const __CFString*>(cf))->refs;
  return cf;
}

void CFRelease(CFTypeRef cf) {
  auto* s = const_cast<__CFString*>(static_cast<const __CFString*>(cf));
  if (s && --s->refs == 0) delete s;
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  const uint64_t base = when == DISPATCH_TIME_NOW ? sim::now_ns() : when;
  return delta < 0 && static_cast<uint64_t>(-delta) > base ? 1 : base + static_cast<uint64_t>(delta);
}

dispatch_semaphore_t dispatch_semaphore_create(long value) {
  if (value < 0) return nullptr;
  auto* s = new pemble_sim_dispatch_semaphore;
  s->count = value;
  return s;
}

long dispatch_semaphore_signal(dispatch_semaphore_t s) {
  std::lock_guard<std::mutex> lock(s->m);
  const bool woke = s->count < 0 ? false : true;
  ++s->count;
  s->cv.notify_one();
  return woke ? 0 : 1;
}

long dispatch_semaphore_wait(dispatch_semaphore_t s, dispatch_time_t timeout) {
  std::unique_lock<std::mutex> lock(s->m);
  auto ready = [s] { return s->count > 0; };
  if (timeout == DISPATCH_TIME_FOREVER) {
    s->cv.wait(lock, ready);
  } else {
    const uint64_t now = sim::now_ns();
    const auto left = std::chrono::nanoseconds(timeout > now ? timeout - now : 0);
    if (!s->cv.wait_for(lock, left, ready)) return 1;  // non-zero: timed out
  }
  --s->count;
  return 0;
}

int pthread_set_qos_class_self_np(qos_class_t qos_class, int relative_priority) {
  if (relative_priority > 0 || relative_priority < -15) return EINVAL;
  sim::thread_qos = qos_class;
  return 0;
}

qos_class_t qos_class_self(void) { return sim::thread_qos; }

int pemble_sim_clock_gettime(clockid_t clock, struct timespec* ts) {
  if (clock != 8 /* CLOCK_UPTIME_RAW */) return ::clock_gettime(clock, ts);
  const uint64_t ns = sim::awake_ns();
  ts->tv_sec = static_cast<time_t>(ns / 1000000000ull);
  ts->tv_nsec = static_cast<long>(ns % 1000000000ull);
  return 0;
}

// The frameworks by their paths on a Mac: this library stands for all four.
void* __wrap_dlopen(const char* path, int flags) {
  static const char* const frameworks[] = {
      "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation",
      "/System/Library/Frameworks/CoreAudio.framework/CoreAudio",
      "/System/Library/Frameworks/AudioUnit.framework/AudioUnit",
      "/System/Library/Frameworks/AudioToolbox.framework/AudioToolbox",
  };
  for (const char* f : frameworks) {
    if (path && std::strcmp(path, f) == 0) {
      Dl_info self{};
      if (!dladdr(reinterpret_cast<void*>(&CFRelease), &self) || !self.dli_fname) return nullptr;
      return dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    }
  }
  return dlopen(path, flags);
}

}  // extern "C"
