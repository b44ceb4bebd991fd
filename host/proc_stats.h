// What a running process costs, read from its /proc entries: CPU time and
// context switches of the process and of each of its threads, its resident
// memory and the mappings that hold it, its open files, and how long its
// threads waited for a CPU. Linux only. One home for the benchmarks and the
// end-to-end tests; any thread may call any of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace proc {

struct ThreadSample {
  pid_t tid = 0;
  std::string comm;         // the thread's name
  int nice = 0;
  int policy = 0;           // SCHED_OTHER, SCHED_FIFO, ...
  int rt_priority = 0;      // for a real-time policy
  double cpu_ms = 0;        // time on a CPU (schedstat where the kernel has it)
  uint64_t voluntary = 0;   // voluntary_ctxt_switches: the thread gave up the CPU (blocked)
  uint64_t involuntary = 0; // nonvoluntary_ctxt_switches: the CPU was taken from it
};

struct Sample {
  double at_ms = 0;         // when it was taken, on the monotonic clock
  double user_ms = 0;       // the process, every thread it ever had included
  double sys_ms = 0;
  std::vector<ThreadSample> threads;  // the threads alive when it was taken
};

// Reads the process's CPU time and every live thread's figures. False if the
// process is gone.
bool sample(pid_t pid, Sample& out);

// Sums of the context switches of the threads present in both samples, between them.
struct Switches {
  double voluntary = 0;
  double involuntary = 0;
};
Switches switches_between(const Sample& a, const Sample& b);

// Each thread present in both samples as in the later one, with its CPU time and
// switches replaced by their change between them.
std::vector<ThreadSample> thread_deltas(const Sample& a, const Sample& b);

// "FIFO 99", "nice -10", ...
std::string sched_text(const ThreadSample& t);

// VmHWM (peak resident) and VmRSS (resident now), KiB, from /proc/PID/status.
struct Memory {
  double hwm_kib = -1;
  double rss_kib = -1;
};
Memory memory(pid_t pid);

// Resident KiB of each mapping in /proc/PID/smaps, keyed by its address range and name.
struct Mapping {
  std::string key;  // "start-end name"
  double rss_kib = 0;
};
std::vector<Mapping> mappings(pid_t pid);

// The mappings whose resident size grew most from `before` to `after`, largest first.
struct Growth {
  std::string key;
  double before_kib = 0;
  double after_kib = 0;
};
std::vector<Growth> growth(const std::vector<Mapping>& before, const std::vector<Mapping>& after, size_t top);

// The first line of /proc/loadavg, without its newline.
std::string loadavg();

// How many files the process holds open (entries of /proc/PID/fd), or -1.
long open_fds(pid_t pid);

// The schedstat paths of every thread the process has now.
std::vector<std::string> thread_schedstats(pid_t pid);

// What the kernel counts of some threads' scheduling (their schedstat),
// summed: how long they waited, runnable, for a CPU (run_delay) and how many
// times they were put on one.
struct SchedUse {
  double waited_ms = 0;
  long runs = 0;
  SchedUse operator-(const SchedUse& before) const { return {waited_ms - before.waited_ms, runs - before.runs}; }
};

// Reads the SchedUse of a fixed set of threads again and again: their files
// are opened once, so a read costs one pread each. Threads that start later
// are not counted.
class SchedStat {
 public:
  // The calling thread.
  SchedStat();
  // The threads whose schedstat files these are (thread_schedstats()).
  explicit SchedStat(const std::vector<std::string>& paths);
  SchedStat(const SchedStat&) = delete;
  SchedStat& operator=(const SchedStat&) = delete;
  ~SchedStat();
  // nullopt where the kernel does not keep the figures, or a thread is gone.
  std::optional<SchedUse> read() const;
  size_t threads() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

}  // namespace proc
