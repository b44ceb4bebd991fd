// Added latency: from the capture callback to the host's read, in-process,
// through the program's real path: on_data, the ring, the wake semaphore, the
// writer thread and the frame writer, into a pipe that a reader thread empties
// as a host would.
//
// A feeding thread stands in for the audio thread (real-time priority when
// permitted, as the audio library asks for): every period it stamps a record of
// 160 samples with the time it calls on_data, losslessly (nanoseconds in three
// 24-bit limbs, each exact as a float), and a sequence number. The reader takes
// the time each read(2) returns and subtracts the stamps of the records it
// completed. Prints the distribution, and each thread's CPU time and context
// switches over the run (does the writer, woken at every record, take the CPU
// from the audio thread?). Nothing passes or fails on it.
//
//   pemble_latency_bench [--records N] [--period-ms P] [--feeder fifo|other] [--writer-nice N]
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/callbacks.h"
#include "capture/dev_lock.h"
#include "capture/first_audio.h"
#include "capture/stall_watch.h"
#include "output/output.h"
#include "platform/clock.h"
#include "platform/wake_sem.h"
#include "proc_stats.h"
#include "ring/ring.h"

namespace {

constexpr uint32_t k_record_frames = 160;  // one 10 ms callback at 16 kHz
constexpr int32_t k_gen = 1;
constexpr uint32_t k_limb = 1u << 24;      // floats hold integers below 2^24 exactly

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);  // the clock of the program's now_ms
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void encode_stamp(float* s, int64_t ns, uint32_t seq) {
  auto u = static_cast<uint64_t>(ns);
  s[0] = static_cast<float>(u % k_limb);
  s[1] = static_cast<float>((u >> 24) % k_limb);
  s[2] = static_cast<float>(u >> 48);
  s[3] = static_cast<float>(seq % k_limb);
}

int64_t decode_stamp(const float* s) {
  return static_cast<int64_t>(static_cast<uint64_t>(s[0]) | static_cast<uint64_t>(s[1]) << 24 |
                              static_cast<uint64_t>(s[2]) << 48);
}

struct Options {
  int records = 10000;
  double period_ms = 10;
  bool realtime = true;  // the feeder asks for the audio thread's real-time class
  int writer_nice = 0;
  bool set_writer_nice = false;  // replace the priority the writer gave itself
};

// What the reader saw.
struct Seen {
  std::vector<double> latency_us;  // one per record
  uint64_t reads = 0;              // read(2) calls that returned data
  uint64_t audio_frames = 0;
  uint64_t status_frames = 0;
  uint64_t out_of_order = 0;       // a record whose sequence number is not the next one
  uint64_t odd_frames = 0;         // audio not made of whole records, or another generation
  std::vector<std::string> events;
};

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Reads the pipe to its end, splitting the bytes into frames.
void reader_main(int fd, Seen& seen) {
  std::vector<uint8_t> buf;
  size_t start = 0;
  uint32_t next_seq = 0;
  std::vector<uint8_t> chunk(1 << 16);
  for (;;) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    int64_t t = now_ns();
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ++seen.reads;
    buf.insert(buf.end(), chunk.data(), chunk.data() + n);
    for (;;) {
      size_t have = buf.size() - start;
      if (have < 6) break;
      const uint8_t* h = buf.data() + start;
      uint32_t len = le32(h + 2);
      if (h[0] != k_frame_marker) {
        fprintf(stderr, "latency_bench: lost the framing at a frame start\n");
        return;
      }
      if (have < 6 + size_t{len}) break;
      const uint8_t* body = h + 6;
      if (h[1] == k_kind_status) {
        ++seen.status_frames;
        seen.events.emplace_back(reinterpret_cast<const char*>(body), len);
      } else {
        ++seen.audio_frames;
        uint32_t samples = (len - 4) / 4;
        if (static_cast<int32_t>(le32(body)) != k_gen || samples % k_record_frames != 0) {
          ++seen.odd_frames;
        } else {
          for (uint32_t r = 0; r < samples; r += k_record_frames) {
            float stamp[4];
            memcpy(stamp, body + 4 + size_t{r} * 4, sizeof stamp);
            auto seq = static_cast<uint32_t>(stamp[3]);
            if (seq != next_seq % k_limb) ++seen.out_of_order;
            next_seq = seq + 1;
            seen.latency_us.push_back(static_cast<double>(t - decode_stamp(stamp)) / 1000.0);
          }
        }
      }
      start += 6 + size_t{len};
    }
    if (start > (1u << 20)) {
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(start));
      start = 0;
    }
  }
}

std::atomic<pid_t> feeder_tid{0};
std::atomic<pid_t> writer_tid{0};

// The program's writer thread, made known by its id.
void* writer_entry(void*) {
  writer_tid.store(gettid());
  return writer_main_p(nullptr);
}

// Asks for the audio library's real-time audio thread: SCHED_FIFO at the top
// priority. Without the privilege the thread stays as it is.
const char* make_realtime() {
  sched_param sp{};
  sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0 ? "SCHED_FIFO (as the audio thread)"
                                                                     : "normal (no real-time privilege)";
}

// One record per period, on an absolute schedule, like a device's callbacks.
void feeder_main(const Options& o, const char*& policy) {
  feeder_tid.store(gettid());
  policy = o.realtime ? make_realtime() : "normal (asked for)";
  float samples[k_record_frames];
  for (uint32_t i = 4; i < k_record_frames; ++i) samples[i] = 0.25f * static_cast<float>(i % 64) / 64.0f;
  auto period = static_cast<int64_t>(o.period_ms * 1e6);
  int64_t next = now_ns() + period;
  for (int i = 0; i < o.records; ++i) {
    timespec at{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    encode_stamp(samples, now_ns(), static_cast<uint32_t>(i));
    on_data(nullptr, nullptr, samples, k_record_frames);
    next += period;
  }
}

double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return NAN;
  auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

int usage() {
  fprintf(stderr,
          "usage: pemble_latency_bench [--records N] [--period-ms P] [--feeder fifo|other]\n"
          "  --records N        records fed, one per period (default 10000)\n"
          "  --period-ms P      the period between records (default 10)\n"
          "  --feeder fifo      the feeding thread real-time, as the audio library makes its\n"
          "                     audio thread when permitted (default)\n"
          "  --feeder other     the feeding thread at normal priority, as it is without that\n"
          "                     privilege (the writer may still get its raised priority)\n"
          "  --writer-nice N    once the writer has raised its own priority, set its nice value\n"
          "                     to N instead (0: as it is without the privilege)\n");
  return 2;
}

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--records") o.records = atoi(v);
    else if (a == "--period-ms") o.period_ms = atof(v);
    else if (a == "--writer-nice") o.writer_nice = atoi(v), o.set_writer_nice = true;
    else if (a == "--feeder" && (std::string(v) == "fifo" || std::string(v) == "other")) o.realtime = std::string(v) == "fifo";
    else return false;
  }
  return o.records > 0 && o.period_ms > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_args(argc, argv, o)) return usage();

  // The process-wide state run_protocol and open set up for the writer.
  signal(SIGPIPE, SIG_IGN);
  wake_sem_create();
  if (!ring_alloc()) return 1;
  int fds[2];
  if (pipe(fds) != 0) {
    perror("latency_bench: pipe");
    return 1;
  }
  set_frame_output(fds[1]);
  first_audio_open(now_ms());
  streaming_start(k_gen);
  {
    // The writer wakes for the stall watch too while a device is open.
    std::lock_guard lock(dev_lock);
    stall_watch_start();
  }

  Seen seen;
  std::thread reader(reader_main, fds[0], std::ref(seen));
  pthread_t writer;
  if (pthread_create(&writer, nullptr, writer_entry, nullptr) != 0) return 1;
  if (o.set_writer_nice) {
    // The writer raises its own priority as it starts; wait for that, then override it.
    usleep(50 * 1000);
    if (writer_tid.load() == 0 || setpriority(PRIO_PROCESS, static_cast<id_t>(writer_tid.load()), o.writer_nice) != 0)
      fprintf(stderr, "latency_bench: could not set the writer's nice value\n");
  }

  fprintf(stderr, "latency_bench: %d records, one every %.1f ms (%.0f s)\n", o.records, o.period_ms,
          o.records * o.period_ms / 1000);
  const char* policy = "";
  proc::Sample before, after;
  std::thread feeder(feeder_main, std::cref(o), std::ref(policy));
  // Sampled while the feeder still runs, so that its thread is in both samples.
  usleep(100 * 1000);
  proc::sample(getpid(), before);
  double feeding_ms = o.records * o.period_ms;
  usleep(static_cast<useconds_t>(std::max(0.0, feeding_ms - 300) * 1000));
  proc::sample(getpid(), after);
  feeder.join();

  streaming_stop();
  {
    std::lock_guard lock(dev_lock);
    stall_watch_stop();
  }
  quitting_set();
  wake_sem_signal();
  pthread_join(writer, nullptr);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::vector<double> v = seen.latency_us;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  printf("\ncapture callback -> host's read, through on_data, the ring, the writer thread and a pipe\n");
  printf("feeder: %s; %zu of %d records read in %llu reads, %llu audio frames, %llu status frames\n\n", policy,
         v.size(), o.records, static_cast<unsigned long long>(seen.reads),
         static_cast<unsigned long long>(seen.audio_frames), static_cast<unsigned long long>(seen.status_frames));
  printf("%-10s %10s\n", "latency", "us");
  printf("%-10s %10.1f\n", "p50", percentile(v, 0.50));
  printf("%-10s %10.1f\n", "p90", percentile(v, 0.90));
  printf("%-10s %10.1f\n", "p99", percentile(v, 0.99));
  printf("%-10s %10.1f\n", "p99.9", percentile(v, 0.999));
  printf("%-10s %10.1f\n", "max", v.empty() ? NAN : v.back());
  printf("%-10s %10.1f\n", "mean", v.empty() ? NAN : sum / static_cast<double>(v.size()));
  double window_s = (after.at_ms - before.at_ms) / 1000;
  printf("\nper thread over %.1f s of feeding (switches per second)\n", window_s);
  printf("%-8s %-10s %-9s %9s %10s %10s\n", "tid", "role", "sched", "cpu ms", "vol/s", "invol/s");
  double writer_cpu_ms = -1;
  for (const proc::ThreadSample& t : proc::thread_deltas(before, after)) {
    const char* role = t.tid == feeder_tid.load() ? "feeder" : t.tid == writer_tid.load() ? "writer" : t.tid == getpid() ? "main" : "reader";
    printf("%-8d %-10s %-9s %9.1f %10.1f %10.2f\n", static_cast<int>(t.tid), role, proc::sched_text(t).c_str(), t.cpu_ms,
           static_cast<double>(t.voluntary) / window_s, static_cast<double>(t.involuntary) / window_s);
    if (t.tid == writer_tid.load()) writer_cpu_ms = t.cpu_ms;
  }
  // The writer's whole cost, per record it carried: each record wakes it once.
  if (writer_cpu_ms >= 0)
    printf("\nwriter CPU per record: %.1f us (%.0f records in the window)\n",
           writer_cpu_ms * 1000 / (window_s * 1000 / o.period_ms), window_s * 1000 / o.period_ms);
  for (const std::string& e : seen.events)
    if (e.find("first-audio") == std::string::npos) printf("event: %s\n", e.c_str());
  bool whole = v.size() == static_cast<size_t>(o.records) && seen.out_of_order == 0 && seen.odd_frames == 0;
  if (!whole)
    fprintf(stderr, "latency_bench: the stream was not whole: %zu of %d records, %llu out of order, %llu odd frames\n",
            v.size(), o.records, static_cast<unsigned long long>(seen.out_of_order),
            static_cast<unsigned long long>(seen.odd_frames));
  fflush(stdout);
  return whole ? 0 : 1;
}
