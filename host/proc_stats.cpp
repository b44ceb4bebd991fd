// Reads a process's /proc entries. Every reader tolerates a thread that ends
// while it is being read: that thread is left out.
#include "proc_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace proc {

namespace {

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The static is initialised once, on the first call, so sysconf runs once per process. With 100
// ticks a second, a tick is 10 ms.
double tick_ms() {
  static double ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return ms;
}

bool read_text(const std::string& path, std::string& out) {
  std::ifstream f(path);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  out = s.str();
  return true;
}

// The fields of a stat file after the command name, which may hold spaces and
// parentheses: fields[0] is field 3 (state).
bool stat_fields(const std::string& path, std::vector<std::string>& fields) {
  std::string text;
  if (!read_text(path, text)) return false;
  // The last ')' ends the name even when the name holds one itself: "12 (a) b) S 1" leaves "S 1",
  // so fields[0] is "S". Searching for the first ')' would shift every later field.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  fields.clear();
  for (std::string w; rest >> w;) fields.push_back(w);
  // Field 3 sits at index 0, so field 41 sits at index 38 and needs 39 entries. field() does no
  // bounds check and relies on this test.
  return fields.size() >= 39;  // through field 41, policy
}

// Field n (1-based, as in proc(5)) of a stat file split by stat_fields.
const std::string& field(const std::vector<std::string>& f, int n) { return f[static_cast<size_t>(n - 3)]; }

// The value of "key:" in a status file, or -1.
double status_value(const std::string& text, const char* key) {
  // The leading newline ties the match to the start of a line. Without it,
  // "voluntary_ctxt_switches" would also match inside "nonvoluntary_ctxt_switches".
  size_t at = text.find(std::string("\n") + key + ":");
  if (at == std::string::npos) return -1;
  // The 2 skips the newline and the colon around the key. strtod then passes over the blanks and
  // stops at a unit such as "kB".
  return strtod(text.c_str() + at + strlen(key) + 2, nullptr);
}

// Returns false as soon as a needed file or counter can't be read, and t may then be partly
// filled, so the caller must drop it. A missing schedstat is not a failure, because stat can
// supply the CPU time.
bool thread_sample(pid_t pid, pid_t tid, ThreadSample& t) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  std::vector<std::string> f;
  std::string status, comm;
  if (!stat_fields(dir + "/stat", f) || !read_text(dir + "/status", status) || !read_text(dir + "/comm", comm))
    return false;
  t.tid = tid;
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  t.comm = comm;
  t.nice = atoi(field(f, 19).c_str());
  t.rt_priority = atoi(field(f, 40).c_str());
  t.policy = atoi(field(f, 41).c_str());
  // schedstat's run time is in nanoseconds; stat's in clock ticks, too coarse
  // for a thread that runs a few microseconds per callback.
  std::string sched;
  // strtod stops at the first space and so takes just the first number: 2500000 ns gives 2.5 ms.
  if (read_text(dir + "/schedstat", sched) && !sched.empty())
    t.cpu_ms = strtod(sched.c_str(), nullptr) / 1e6;
  else
    t.cpu_ms = (strtod(field(f, 14).c_str(), nullptr) + strtod(field(f, 15).c_str(), nullptr)) * tick_ms();
  double v = status_value(status, "voluntary_ctxt_switches");
  double nv = status_value(status, "nonvoluntary_ctxt_switches");
  if (v < 0 || nv < 0) return false;
  t.voluntary = static_cast<uint64_t>(v);
  t.involuntary = static_cast<uint64_t>(nv);
  return true;
}

// The pointer leads into s.threads and holds only while that vector is unchanged.
const ThreadSample* find_thread(const Sample& s, pid_t tid) {
  for (const ThreadSample& t : s.threads)
    if (t.tid == tid) return &t;
  return nullptr;
}

}  // namespace

bool sample(pid_t pid, Sample& out) {
  // Clears what an earlier call left, so a reused Sample doesn't gather threads from two readings.
  out = Sample{};
  out.at_ms = now_ms();
  std::string dir = "/proc/" + std::to_string(pid);
  std::vector<std::string> f;
  if (!stat_fields(dir + "/stat", f)) return false;
  out.user_ms = strtod(field(f, 14).c_str(), nullptr) * tick_ms();
  out.sys_ms = strtod(field(f, 15).c_str(), nullptr) * tick_ms();
  DIR* d = opendir((dir + "/task").c_str());
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    // Thread directories are named by number; this skips "." and "..".
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    ThreadSample t;
    if (thread_sample(pid, static_cast<pid_t>(atoi(e->d_name)), t)) out.threads.push_back(std::move(t));
  }
  closedir(d);
  // readdir promises no order. Sorting by tid makes the list repeatable, and thread_deltas keeps
  // the order of the later sample.
  std::sort(out.threads.begin(), out.threads.end(), [](const auto& x, const auto& y) { return x.tid < y.tid; });
  return true;
}

Switches switches_between(const Sample& a, const Sample& b) {
  Switches s;
  for (const ThreadSample& t : thread_deltas(a, b)) {
    s.voluntary += static_cast<double>(t.voluntary);
    s.involuntary += static_cast<double>(t.involuntary);
  }
  return s;
}

// Pairs threads by tid. One that started after a, or ended before b, has no partner and is left
// out. Name, policy and priorities come from b; a must be the earlier sample, since the switch
// counts are unsigned and would wrap if subtracted the other way.
std::vector<ThreadSample> thread_deltas(const Sample& a, const Sample& b) {
  std::vector<ThreadSample> out;
  for (const ThreadSample& later : b.threads) {
    const ThreadSample* earlier = find_thread(a, later.tid);
    if (!earlier) continue;
    ThreadSample d = later;
    d.cpu_ms = later.cpu_ms - earlier->cpu_ms;
    d.voluntary = later.voluntary - earlier->voluntary;
    d.involuntary = later.involuntary - earlier->involuntary;
    out.push_back(std::move(d));
  }
  return out;
}

std::string sched_text(const ThreadSample& t) {
  char buf[40];
  switch (t.policy) {
    case SCHED_FIFO: snprintf(buf, sizeof buf, "FIFO %d", t.rt_priority); break;
    case SCHED_RR: snprintf(buf, sizeof buf, "RR %d", t.rt_priority); break;
    case SCHED_IDLE: snprintf(buf, sizeof buf, "idle"); break;
    // Every other policy is shown by its nice value.
    default: snprintf(buf, sizeof buf, "nice %d", t.nice); break;
  }
  return buf;
}

Memory memory(pid_t pid) {
  Memory m;
  std::string text;
  // On failure both figures keep their default of -1, the same value status_value gives for a
  // missing line.
  if (!read_text("/proc/" + std::to_string(pid) + "/status", text)) return m;
  m.hwm_kib = status_value(text, "VmHWM");
  m.rss_kib = status_value(text, "VmRSS");
  return m;
}

std::vector<Mapping> mappings(pid_t pid) {
  std::vector<Mapping> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    // A mapping's first line starts with its address range in hex; its fields
    // ("Rss:       12 kB") start with a capitalised name.
    if (isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream w(line);
      std::string range, perms, offset, devno, inode, name;
      w >> range >> perms >> offset >> devno >> inode;
      std::getline(w, name);
      // An anonymous mapping has nothing after the inode, so name ends up empty and the key gets
      // "[anon]".
      name.erase(0, name.find_first_not_of(' '));
      out.push_back({range + " " + perms + " " + (name.empty() ? "[anon]" : name), 0});
    } else if (!out.empty() && line.rfind("Rss:", 0) == 0) {
      // The size belongs to the mapping pushed last, as its fields follow its first line. The 4 is
      // the length of "Rss:".
      out.back().rss_kib = strtod(line.c_str() + 4, nullptr);
    }
  }
  return out;
}

std::vector<Growth> growth(const std::vector<Mapping>& before, const std::vector<Mapping>& after, size_t top) {
  std::map<std::string, double> was;
  for (const Mapping& m : before) was[m.key] = m.rss_kib;
  std::vector<Growth> out;
  for (const Mapping& m : after) {
    auto it = was.find(m.key);
    // A mapping absent from before counts from 0. Keys include the range and permissions, so one
    // whose end address moved is also treated as new.
    double b = it == was.end() ? 0 : it->second;
    // Mappings that shrank or stayed level are dropped, so fewer than top may come back.
    if (m.rss_kib > b) out.push_back({m.key, b, m.rss_kib});
  }
  std::sort(out.begin(), out.end(),
            [](const Growth& x, const Growth& y) { return x.after_kib - x.before_kib > y.after_kib - y.before_kib; });
  if (out.size() > top) out.resize(top);
  return out;
}

std::string loadavg() {
  std::string text;
  if (!read_text("/proc/loadavg", text)) return "?";
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

long open_fds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  // The error_code forms report failure through ec instead of throwing. An error part way ends the
  // loop and gives -1, not a partial count.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

std::vector<std::string> thread_schedstats(pid_t pid) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    paths.push_back(task.path().string() + "/schedstat");
  return paths;
}

SchedStat::SchedStat()
    : SchedStat(std::vector<std::string>{"/proc/self/task/" + std::to_string(gettid()) + "/schedstat"}) {}

SchedStat::SchedStat(const std::vector<std::string>& paths) {
  // Paths that fail to open are skipped, so threads() can be smaller than paths.size().
  for (const std::string& path : paths)
    if (int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) fds_.push_back(fd);
}

SchedStat::~SchedStat() {
  // Copying is deleted, so each descriptor has one owner and is closed once.
  for (int fd : fds_) close(fd);
}

std::optional<SchedUse> SchedStat::read() const {
  // With no files open, a sum of zero would look like a real reading.
  if (fds_.empty()) return std::nullopt;
  SchedUse use;
  for (int fd : fds_) {
    char buf[128];
    // Reading at offset 0 gets current figures each time without moving the file position. One
    // byte is kept free for the terminator sscanf needs.
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    // One unreadable thread voids the whole result: a sum over fewer threads could fall below an
    // earlier one and make their difference meaningless.
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    unsigned long long on_cpu = 0, waiting = 0, slices = 0;
    // on_cpu is parsed just to reach the two numbers after it.
    if (std::sscanf(buf, "%llu %llu %llu", &on_cpu, &waiting, &slices) != 3) return std::nullopt;
    use.waited_ms += static_cast<double>(waiting) / 1e6;
    use.runs += static_cast<long>(slices);
  }
  return use;
}

}  // namespace proc
