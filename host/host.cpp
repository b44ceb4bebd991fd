/*
 * Runs a child process over three pipes, decodes the binary frames it writes to stdout, and
 * measures, generates and stores audio samples. The Proc that spawn fills is the shared state:
 * pump moves pipe bytes into its pending and err_text buffers, and read_frame cuts frames off the
 * front of pending with parse_frame. Sending and waiting also go through pump, so the child's
 * output keeps draining while the caller is blocked. reap records the exit code, and after that no
 * signal is sent to that pid. The signal analysis and WAV functions keep no state and do not touch
 * Proc.
 */
#include "host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>
#include <set>
#include <stdexcept>
#include <utility>

// The process environment, which child_environment copies as the base for each child.
extern char** environ;

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// Turns a timeout into a fixed end time, so a loop that waits several times shares one budget
// instead of restarting it. Negative timeouts count as 0.
Clock::time_point deadline_in(int timeout_ms) {
  return Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
}

// Milliseconds left until d, rounded up so that a wait never ends early; 0 once
// it has passed.
int ms_left(Clock::time_point d) {
  // With 0.2 ms left this gives 1, not 0, so callers may take 0 to mean that the deadline has
  // really passed.
  auto left = d - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // Capped at 2^30 ms, about 12 days, so that the value fits the int that poll takes.
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Resets fd to -1, which makes a second call harmless; the code here treats any negative
// descriptor as closed.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// A pipe whose ends are close-on-exec and numbered 3 or above, so that moving
// the child's ends onto 0, 1 and 2 can never overwrite one another.
bool make_pipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] < 3) {
      // Duplicates to the lowest free number from 3 up. This matters when the parent itself runs
      // with 0, 1 or 2 closed, because pipe would then hand out those numbers.
      int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      ::close(fds[i]);
      fds[i] = moved;
    } else {
      ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    }
  }
  // A failed duplicate leaves -1 in its slot, so close whichever end survived.
  if (fds[0] < 0 || fds[1] < 0) {
    close_fd(fds[0]);
    close_fd(fds[1]);
    return false;
  }
  return true;
}

// With SIGPIPE ignored, writing to a child that has gone fails with EPIPE, which send_bytes
// reports, instead of killing this process. The setting is process-wide and made once.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

// Each change is either NAME=VALUE, which replaces the variable, or a bare NAME, which removes it.
// Changes apply in order, so a later one for the same name wins.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& c : changes) {
    auto eq = c.find('=');
    // Without '=' eq is npos, and substr then takes the whole string as the name.
    std::string key = c.substr(0, eq);
    std::erase_if(env, [&](const std::string& s) {
      // The character after the name must be '=', so changing A drops "A=0" but keeps "AB=2".
      return s.size() > key.size() && s.compare(0, key.size(), key) == 0 && s[key.size()] == '=';
    });
    if (eq != std::string::npos) env.push_back(c);
  }
  return env;
}

// Reads one chunk from fd into out; sets eof on end of file or a hard error.
template <typename Buf>
void read_chunk(int fd, Buf& out, bool& eof) {
  char buf[65536];
  for (;;) {
    // One successful read per call, at most 64 KiB, so a child that never stops writing cannot
    // keep the caller from checking its deadline.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    // The pipe is empty but still open, so eof stays as it was.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    eof = true;
    return;
  }
}

// Waits at most timeout_ms for any of: stdout readable (if read_out), stderr
// readable, stdin writable (if want_in); reads what is readable. Returns true
// when stdin became writable or broken (so a write should be tried).
bool pump(Proc& p, int timeout_ms, bool read_out, bool want_in) {
  // Only descriptors in use are packed into fds; the i_ indices remember where each one landed,
  // and -1 means it is not being watched. Streams already at eof are left out, because their
  // hang-up would make every poll return at once.
  pollfd fds[3];
  int n = 0, i_out = -1, i_err = -1, i_in = -1;
  if (read_out && p.out_fd >= 0 && !p.out_eof) {
    i_out = n;
    fds[n++] = {p.out_fd, POLLIN, 0};
  }
  if (p.err_fd >= 0 && !p.err_eof) {
    i_err = n;
    fds[n++] = {p.err_fd, POLLIN, 0};
  }
  if (want_in && p.in_fd >= 0) {
    i_in = n;
    fds[n++] = {p.in_fd, POLLOUT, 0};
  }
  // With nothing to watch, poll simply sleeps for the timeout, which wait_exit uses as its pause
  // between checks.
  int r = ::poll(n ? fds : nullptr, static_cast<nfds_t>(n), std::max(timeout_ms, 0));
  if (r <= 0) return false;  // timeout, or EINTR: the caller re-checks its deadline
  // A hang-up can arrive while the pipe still holds data, so it leads to a read as well; eof is
  // set only when read reports the end.
  constexpr short readable = POLLIN | POLLHUP | POLLERR;
  if (i_out >= 0 && (fds[i_out].revents & (readable | POLLNVAL))) {
    // POLLNVAL means the descriptor is not open. Marking eof takes it out of later polls, which
    // would otherwise return immediately each time.
    if (fds[i_out].revents & POLLNVAL)
      p.out_eof = true;
    else
      read_chunk(p.out_fd, p.pending, p.out_eof);
  }
  if (i_err >= 0 && (fds[i_err].revents & (readable | POLLNVAL))) {
    if (fds[i_err].revents & POLLNVAL)
      p.err_eof = true;
    else
      read_chunk(p.err_fd, p.err_text, p.err_eof);
  }
  // Any event counts, including POLLERR after the reader has closed, so that the next write brings
  // the actual error to light.
  return i_in >= 0 && fds[i_in].revents != 0;
}

// Reaps the child if it has exited (or, with block, once it does). Before
// reaping, kills whatever is left in its process group: while the child is an
// unreaped zombie its group id cannot be reused, so this hits only our own.
bool reap(Proc& p, bool block) {
  // An exit code is recorded once. Returning here keeps the kill below away from a pid that the
  // system may have given to another process since.
  if (p.exit_code) return true;
  if (p.pid <= 0) return false;
  for (;;) {
    siginfo_t si = {};
    // WNOWAIT leaves the child a zombie, so its pid stays reserved until waitpid collects it after
    // the group has been killed.
    int r = ::waitid(P_PID, static_cast<id_t>(p.pid), &si, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (r != 0) {
      if (errno == EINTR) continue;
      p.last_error = errno_text("waitid", errno);
      p.exit_code = -1;  // someone else reaped it; nothing of ours is left to wait for
      return true;
    }
    // With WNOHANG, waitid also returns 0 when there is nothing to report; the pid field, zeroed
    // beforehand, tells the two cases apart.
    if (si.si_pid == 0) return false;  // still running
    break;
  }
  ::kill(-p.pid, SIGKILL);
  int status = 0;
  while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell convention: exit(3) gives 3, and death by SIGKILL, signal 9, gives 128 + 9 =
  // 137.
  if (WIFEXITED(status))
    p.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    p.exit_code = 128 + WTERMSIG(status);
  else
    p.exit_code = -1;
  return true;
}

// Everything already in a pipe, without waiting for more.
template <typename Buf>
void read_available(int fd, Buf& out, bool& eof) {
  while (fd >= 0 && !eof) {
    size_t before = out.size();
    read_chunk(fd, out, eof);
    // read_chunk tells an empty pipe from new data only through the buffer, so no growth means
    // stop.
    if (out.size() == before) break;  // would block
  }
}

// Writes everything or fails at the deadline. On failure a prefix may already have reached the
// child, so sending the same bytes again would repeat that part.
bool send_bytes(Proc& p, std::string_view bytes, int timeout_ms) {
  if (p.in_fd < 0) {
    p.last_error = "stdin is closed";
    return false;
  }
  auto deadline = deadline_in(timeout_ms);
  size_t off = 0;
  while (off < bytes.size()) {
    // The write is tried before any waiting, so even a timeout of 0 delivers as much as the pipe
    // will take.
    ssize_t n = ::write(p.in_fd, bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      p.last_error = errno_text("write to stdin", errno);
      return false;
    }
    int left = ms_left(deadline);
    if (left == 0) {
      p.last_error = "timeout writing to stdin (" + std::to_string(off) + " of " +
                     std::to_string(bytes.size()) + " bytes taken)";
      return false;
    }
    // Reading the child's output while waiting prevents a deadlock in which the child blocks on a
    // full stdout and so never empties its stdin. stall_output turns that off for stdout, while
    // stderr is still read. The result is not needed, as the loop tries the write again anyway.
    pump(p, left, !p.stall_output, true);
  }
  return true;
}

// Assembles the value byte by byte, so the result does not depend on the host's byte order or on
// alignment: 10 27 00 00 gives 10000.
uint32_t le32(const uint8_t* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void put_le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_le16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

// Shows at most max bytes as hex pairs and adds " ..." when there were more.
std::string hex_bytes(std::span<const uint8_t> d, size_t max) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < d.size() && i < max; ++i) {
    if (i) out.push_back(' ');
    out.push_back(digits[d[i] >> 4]);
    out.push_back(digits[d[i] & 15]);
  }
  if (d.size() > max) out += " ...";
  return out;
}

// Printable excerpt of a text for messages: control and non-ASCII bytes as \xNN.
std::string excerpt(std::string_view t, size_t max = 160) {
  // max limits the input bytes, not the output length: an escaped byte takes four characters.
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < t.size() && i < max; ++i) {
    auto c = static_cast<unsigned char>(t[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  if (t.size() > max) out += "...";
  return out;
}

std::string at(uint64_t offset) { return "stream offset " + std::to_string(offset) + ": "; }

// Checks one status text; on failure says why.
bool check_event_text(std::string_view t, std::string& why) {
  // Testing the raw text fixes the member order, which the parsed object does not preserve.
  static constexpr std::string_view prefix = R"({"ev":)";
  if (!t.starts_with(prefix)) {
    why = "status text is not an object whose first member is \"ev\"";
    return false;
  }
  // Compact means no whitespace at all outside strings (inside them, raw
  // control characters are invalid JSON anyway).
  bool in_string = false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '\0') {
      why = "status text has a NUL byte at " + std::to_string(i);
      return false;
    }
    if (in_string) {
      // Skips the escaped character, so that \" inside a string does not end it.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      why = "status text is not compact: whitespace outside strings at " + std::to_string(i);
      return false;
    }
  }
  // Strict parse (rejects invalid UTF-8, bad escapes, lone surrogates, trailing
  // bytes), also refusing a member name used twice in one object.
  std::vector<std::set<std::string>> names;
  std::string duplicate;
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) {
      names.emplace_back();
    } else if (ev == E::object_end) {
      if (!names.empty()) names.pop_back();
    } else if (ev == E::key && !names.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      // Only the first duplicate is kept for the message. Without this check the parser would
      // quietly keep one of the two values.
      if (!names.back().insert(key).second && duplicate.empty()) duplicate = key;
    }
    // Returning true keeps the value; false would drop it from the parsed result.
    return true;
  };
  nlohmann::json j;
  try {
    // The last two arguments make errors throw and keep comments illegal.
    j = nlohmann::json::parse(t.begin(), t.end(), cb, true, false);
  } catch (const std::exception& e) {
    why = std::string("status text is not valid JSON: ") + e.what();
    return false;
  }
  if (!duplicate.empty()) {
    why = "status text has a duplicate member \"" + excerpt(duplicate, 40) + "\"";
    return false;
  }
  if (!j.is_object()) {
    why = "status text is not an object whose first member is \"ev\"";
    return false;
  }
  auto it = j.find("ev");
  if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    why = "status \"ev\" is not a non-empty string";
    return false;
  }
  return true;
}

// ---- FFT --------------------------------------------------------------------

using cplx = std::complex<double>;

// Smallest power of two that is at least n, and 1 for n = 0; fft relies on such sizes.
size_t next_pow2(size_t n) {
  size_t m = 1;
  while (m < n) m <<= 1;
  return m;
}

// In-place radix-2 transform; a.size() must be a power of two. The forward direction is unscaled
// and the inverse divides by n, so running both gives back the input.
void fft(std::vector<cplx>& a, bool inverse) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    // Adds 1 to j with its bits mirrored, so j is always the bit reversal of i. For n = 8, i = 1
    // gives j = 4 and i = 3 gives j = 6. Swapping only when i < j keeps a pair from being swapped
    // back.
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Each pass joins neighbouring transforms of len / 2 points into transforms of len points, with
  // v the odd half turned by its twiddle factor.
  for (size_t len = 2; len <= n; len <<= 1) {
    double ang = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
    cplx wl(std::cos(ang), std::sin(ang));
    for (size_t i = 0; i < n; i += len) {
      cplx w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        // Recompute the twiddle now and then so long transforms keep their accuracy.
        if ((k & 63) == 0) w = std::polar(1.0, ang * static_cast<double>(k));
        cplx u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
  if (inverse)
    for (auto& v : a) v /= static_cast<double>(n);
}

// |DTFT|^2 of x at hz (Goertzel).
double dtft_power(std::span<const double> x, double hz, double rate) {
  double w = 2 * std::numbers::pi * hz / rate;
  double c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (double v : x) {
    double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// Symmetric window that falls to 0 at both ends. A single sample gets weight 1, which also avoids
// dividing by n - 1 = 0.
std::vector<double> hann(size_t n) {
  std::vector<double> w(n, 1.0);
  if (n > 1)
    for (size_t i = 0; i < n; ++i)
      w[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1));
  return w;
}

}  // namespace

// ---- Proc -------------------------------------------------------------------

Proc::Proc(Proc&& o) noexcept { *this = std::move(o); }

// The child owned so far is ended first, since overwriting its pid and descriptors would leak
// them. Afterwards the source holds pid -1 and closed descriptors, so its destructor neither kills
// the child nor closes the pipes that moved here.
Proc& Proc::operator=(Proc&& o) noexcept {
  if (this != &o) {
    finish(*this);
    pid = std::exchange(o.pid, -1);
    in_fd = std::exchange(o.in_fd, -1);
    out_fd = std::exchange(o.out_fd, -1);
    err_fd = std::exchange(o.err_fd, -1);
    out_eof = std::exchange(o.out_eof, false);
    err_eof = std::exchange(o.err_eof, false);
    pending = std::exchange(o.pending, {});
    consumed = std::exchange(o.consumed, 0);
    err_text = std::exchange(o.err_text, {});
    fault = std::exchange(o.fault, {});
    last_error = std::exchange(o.last_error, {});
    exit_code = std::exchange(o.exit_code, std::nullopt);
    stall_output = std::exchange(o.stall_output, false);
  }
  return *this;
}

Proc::~Proc() { finish(*this); }

bool spawn(Proc& p, const std::string& exe, const std::vector<std::string>& args,
           const std::vector<std::string>& env) {
  finish(p);
  // Clears everything left from the previous child, including stall_output, so that flag has to be
  // set after spawn.
  p = Proc{};
  ignore_sigpipe();

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) {
    p.last_error = errno_text("pipe", errno);
    for (int* fds : {in, out, err}) {
      close_fd(fds[0]);
      close_fd(fds[1]);
    }
    return false;
  }

  std::vector<std::string> argv_s;
  argv_s.push_back(exe);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_s, which must not change from here until the spawn call; the same
  // holds for env_s and envp.
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(env);
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The copies on 0, 1 and 2 do not inherit close-on-exec, so they survive into the program while
  // the original pipe ends vanish at exec.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  sigset_t all, none;
  // An ignored signal stays ignored across exec, so without this reset the child would inherit the
  // ignored SIGPIPE. SIGKILL and SIGSTOP are taken out because their handling cannot be changed.
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 makes the child leader of a new group whose id equals its pid; the kills on -pid in
  // reap and kill_hard depend on it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copies of the child's ends: while it holds a write end of stdout or
  // stderr, reading those pipes would never reach end of file.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  // posix_spawnp returns the error number itself, so rc is used here, not errno.
  if (rc != 0) {
    p.last_error = errno_text(("spawn " + exe).c_str(), rc);
    close_fd(in[1]);
    close_fd(out[0]);
    close_fd(err[0]);
    return false;
  }
  p.pid = pid;
  p.in_fd = in[1];
  p.out_fd = out[0];
  p.err_fd = err[0];
  // Only the parent's ends become non-blocking; the opposite end of a pipe has its own flags, so
  // the child still sees ordinary blocking streams.
  set_nonblocking(p.in_fd);
  set_nonblocking(p.out_fd);
  set_nonblocking(p.err_fd);
  return true;
}

// Adds a newline only if the line lacks one, so "x" and "x\n" send the same bytes.
bool send_line(Proc& p, std::string_view line, int timeout_ms) {
  if (line.ends_with('\n')) return send_bytes(p, line, timeout_ms);
  std::string s(line);
  s.push_back('\n');
  return send_bytes(p, s, timeout_ms);
}

bool send_raw(Proc& p, std::string_view bytes, int timeout_ms) { return send_bytes(p, bytes, timeout_ms); }

void close_input(Proc& p) { close_fd(p.in_fd); }

// Also discards bytes that were received but not yet parsed. With out_eof set and pending empty,
// read_frame then reports eof, unless a fault was recorded earlier.
void close_output(Proc& p) {
  close_fd(p.out_fd);
  p.out_eof = true;
  p.pending.clear();
}

// Signals the child alone, not its group. Once an exit code is recorded the pid may belong to
// another process, hence the refusal.
bool send_signal(Proc& p, int sig) {
  if (p.pid <= 0 || p.exit_code) {
    p.last_error = "no running child";
    return false;
  }
  if (::kill(p.pid, sig) != 0) {
    p.last_error = errno_text("kill", errno);
    return false;
  }
  return true;
}

std::optional<int> wait_exit(Proc& p, int timeout_ms) {
  // Repeated calls return the recorded code without waiting.
  if (p.exit_code) return p.exit_code;
  if (p.pid <= 0) {
    p.last_error = "no child";
    return std::nullopt;
  }
  auto deadline = deadline_in(timeout_ms);
  for (;;) {
    if (reap(p, false)) {
      // Nobody is left to write: take in what the pipes still hold.
      read_available(p.err_fd, p.err_text, p.err_eof);
      // With stall_output set, stdout stays unread even now; a later read_frame can still fetch it
      // from the pipe.
      if (!p.stall_output) read_available(p.out_fd, p.pending, p.out_eof);
      return p.exit_code;
    }
    int left = ms_left(deadline);
    if (left == 0) {
      p.last_error = "timeout waiting for the child to exit";
      return std::nullopt;
    }
    // The exit itself does not wake poll, so the wait is cut into slices of at most 5 ms, with a
    // reap check after each. Draining output meanwhile lets a child blocked on a full pipe go on
    // and exit.
    pump(p, std::min(left, 5), !p.stall_output, false);
  }
}

void kill_hard(Proc& p) {
  if (p.pid <= 0 || p.exit_code) return;
  ::kill(-p.pid, SIGKILL);
  ::kill(p.pid, SIGKILL);
  // SIGKILL cannot be caught; the wait is bounded all the same.
  auto deadline = deadline_in(10000);
  // Polls without blocking, so that the deadline also holds for a child stuck in the kernel.
  while (!reap(p, false)) {
    if (ms_left(deadline) == 0) {
      p.last_error = "child did not die after SIGKILL";
      return;
    }
    ::poll(nullptr, 0, 1);
  }
}

// Closing stdin first gives the child its cue to exit, grace_ms gives it time, and only then is it
// killed. A second call finds the descriptors closed and the exit code set, so it does nothing
// more. The exit code, err_text and parsed leftovers stay readable.
void finish(Proc& p, int grace_ms) {
  close_input(p);
  if (p.pid > 0 && !p.exit_code) {
    if (grace_ms > 0) wait_exit(p, grace_ms);
    if (!reap(p, false)) kill_hard(p);
  }
  // Must come before the close below, which would discard stderr output still in the pipe.
  read_available(p.err_fd, p.err_text, p.err_eof);
  close_fd(p.out_fd);
  close_fd(p.err_fd);
}

// The reference points into p, so its text grows with later reads and is gone once p is.
const std::string& drain_stderr(Proc& p) {
  read_available(p.err_fd, p.err_text, p.err_eof);
  return p.err_text;
}

// ---- Frames -----------------------------------------------------------------

const char* to_string(Read r) {
  switch (r) {
    case Read::frame: return "frame";
    case Read::timeout: return "timeout";
    case Read::eof: return "eof";
    case Read::fault: return "fault";
  }
  return "?";
}

// Decodes one frame from the front of d. Layout: marker, kind, 32-bit little-endian length, then
// payload. need_more leaves f untouched and used at 0, so the caller can retry with a longer
// buffer. offset is where d starts in the whole stream and serves the messages only.
Parse parse_frame(std::span<const uint8_t> d, Frame& f, size_t& used, std::string& fault, uint64_t offset) {
  used = 0;
  if (d.empty()) return Parse::need_more;
  if (d[0] != k_marker) {
    fault = at(offset) + "bad marker (want a5); bytes: " + hex_bytes(d, 16);
    return Parse::fault;
  }
  // Marker and kind are checked as soon as they arrive, so a bad stream faults at once instead of
  // waiting for a full header.
  if (d.size() < 2) return Parse::need_more;
  const uint8_t kind = d[1];
  if (kind != k_kind_status && kind != k_kind_audio) {
    fault = at(offset) + "unknown frame kind; bytes: " + hex_bytes(d, 16);
    return Parse::fault;
  }
  if (d.size() < k_header_bytes) return Parse::need_more;
  const uint32_t len = le32(d.data() + 2);
  if (kind == k_kind_audio) {
    // The length covers a 4-byte generation plus 4 bytes per sample: 12 means two samples, while
    // 14 is refused. Checking before the payload arrives keeps a corrupt length from making the
    // reader wait for bytes that never come.
    if (len < k_min_audio_length || len > k_max_audio_length || (len - 4) % 4 != 0) {
      fault = at(offset) + "audio length " + std::to_string(len) +
              " is not a generation plus 1..4096 whole samples; bytes: " + hex_bytes(d, 16);
      return Parse::fault;
    }
  } else if (len == 0 || len > k_max_status_length) {
    fault = at(offset) + "status length " + std::to_string(len) + " out of range 1.." +
            std::to_string(k_max_status_length) + "; bytes: " + hex_bytes(d, 16);
    return Parse::fault;
  }
  // Subtracting is fine here because the header is known to be present.
  if (d.size() - k_header_bytes < len) return Parse::need_more;

  const uint8_t* payload = d.data() + k_header_bytes;
  f.kind = kind;
  f.length = len;
  f.gen = 0;
  f.text.clear();
  f.samples.clear();
  if (kind == k_kind_status) {
    f.text.assign(reinterpret_cast<const char*>(payload), len);
    std::string why;
    if (!check_event_text(f.text, why)) {
      fault = at(offset) + why + "; text: " + excerpt(f.text);
      return Parse::fault;
    }
  } else {
    f.gen = static_cast<int32_t>(le32(payload));
    const uint32_t n = (len - 4) / 4;
    f.samples.resize(n);
    // The float's bit pattern is copied, so NaN, infinity and -0.0 arrive as they were sent.
    for (uint32_t i = 0; i < n; ++i) f.samples[i] = std::bit_cast<float>(le32(payload + 4 + 4 * i));
  }
  used = k_header_bytes + len;
  return Parse::frame;
}

// Builds the bytes that parse_frame reads. Nothing is checked here: text and length limits are
// enforced only on parsing, and the same goes for encode_audio.
std::string encode_status(std::string_view json_text) {
  std::string s;
  s.push_back(static_cast<char>(k_marker));
  s.push_back(static_cast<char>(k_kind_status));
  put_le32(s, static_cast<uint32_t>(json_text.size()));
  s.append(json_text);
  return s;
}

std::string encode_audio(int32_t gen, std::span<const float> samples) {
  std::string s;
  s.push_back(static_cast<char>(k_marker));
  s.push_back(static_cast<char>(k_kind_audio));
  put_le32(s, static_cast<uint32_t>(4 + 4 * samples.size()));
  put_le32(s, static_cast<uint32_t>(gen));
  for (float v : samples) put_le32(s, std::bit_cast<uint32_t>(v));
  return s;
}

// Returns the next frame, reading more only when pending holds no complete one. stall_output has
// no effect here, since asking for a frame means reading stdout.
Read read_frame(Proc& p, Frame& f, int timeout_ms, std::string* fault) {
  auto report = [&](Read r) {
    if (r == Read::fault) {
      p.last_error = p.fault;
      if (fault) *fault = p.fault;
    }
    return r;
  };
  // Faults are sticky: after a bad frame the next boundary is unknown, so each later call reports
  // the same fault.
  if (!p.fault.empty()) return report(Read::fault);
  auto deadline = deadline_in(timeout_ms);
  bool polled = false;
  for (;;) {
    size_t used = 0;
    std::string why;
    switch (parse_frame(p.pending, f, used, why, p.consumed)) {
      case Parse::frame:
        p.pending.erase(p.pending.begin(), p.pending.begin() + static_cast<std::ptrdiff_t>(used));
        // Keeps message offsets relative to the whole stream: after frames of 20 and 30 bytes, the
        // next one starts at 50.
        p.consumed += used;
        return Read::frame;
      case Parse::fault:
        p.fault = why;
        return report(Read::fault);
      case Parse::need_more:
        break;
    }
    // Checked only after parsing, so frames buffered before the end are still delivered. Leftover
    // bytes mean a truncated frame, which is a fault and not a normal eof.
    if (p.out_eof || p.out_fd < 0) {
      if (p.pending.empty()) return Read::eof;
      p.fault = at(p.consumed) + "stream ends inside a frame (" + std::to_string(p.pending.size()) +
                " bytes of it); bytes: " + hex_bytes(p.pending, 16);
      return report(Read::fault);
    }
    int left = ms_left(deadline);
    // At least one poll takes place even with a timeout of 0, so bytes already waiting in the pipe
    // are picked up.
    if (left == 0 && polled) {
      p.last_error = "timeout reading a frame";
      return Read::timeout;
    }
    pump(p, left, true, false);
    polled = true;
  }
}

nlohmann::json event(const Frame& f) {
  // Frames from read_frame hold text that has already been checked; a hand-built frame with bad
  // JSON would make the parse below throw.
  if (!f.is_status()) throw std::invalid_argument("event() of a frame that is not a status frame");
  return nlohmann::json::parse(f.text);
}

std::string describe(const Frame& f) {
  if (f.is_status()) return "S " + excerpt(f.text, 300);
  if (f.is_audio()) return "A gen=" + std::to_string(f.gen) + " n=" + std::to_string(f.samples.size());
  return "? kind=" + std::to_string(f.kind);
}

// Reads frames until a status with the given "ev" arrives. Frames passed over are consumed for
// good, so pass seen to keep them; the matching frame is added there too. out changes only on a
// match.
bool wait_event(Proc& p, const std::string& ev, nlohmann::json& out, int timeout_ms, std::vector<Frame>* seen) {
  auto deadline = deadline_in(timeout_ms);
  for (bool first = true;; first = false) {
    int left = ms_left(deadline);
    if (left == 0 && !first) {
      p.last_error = "timeout waiting for event \"" + ev + "\"";
      return false;
    }
    Frame f;
    switch (read_frame(p, f, left)) {
      case Read::frame: {
        bool match = false;
        nlohmann::json e;
        if (f.is_status()) {
          e = event(f);
          match = e["ev"] == ev;
        }
        if (seen) seen->push_back(std::move(f));
        if (match) {
          out = std::move(e);
          return true;
        }
        break;
      }
      case Read::timeout:
        p.last_error = "timeout waiting for event \"" + ev + "\"";
        return false;
      case Read::eof:
        p.last_error = "end of stream before event \"" + ev + "\"";
        return false;
      // read_frame has already put the reason into last_error.
      case Read::fault:
        return false;
    }
  }
}

// Appends to frames without clearing it, and frames read before a failure stay there.
bool read_to_eof(Proc& p, std::vector<Frame>& frames, int timeout_ms, std::string* fault) {
  auto deadline = deadline_in(timeout_ms);
  for (bool first = true;; first = false) {
    int left = ms_left(deadline);
    Read r = Read::timeout;
    Frame f;
    // The first read happens even with no time left; after that an expired deadline ends the loop
    // although the child may still be sending.
    if (left > 0 || first) r = read_frame(p, f, left);
    switch (r) {
      case Read::frame:
        frames.push_back(std::move(f));
        break;
      case Read::eof:
        return true;
      case Read::timeout:
        p.last_error = "timeout before end of stream";
        if (fault) *fault = p.last_error;
        return false;
      case Read::fault:
        if (fault) *fault = p.fault;
        return false;
    }
  }
}

// Joins samples in frame order; without gen, audio of every generation is taken.
std::vector<float> collect_audio(const std::vector<Frame>& frames, std::optional<int32_t> gen) {
  std::vector<float> out;
  for (const auto& f : frames)
    if (f.is_audio() && (!gen || f.gen == *gen)) out.insert(out.end(), f.samples.begin(), f.samples.end());
  return out;
}

// ---- Audio analysis ---------------------------------------------------------

double dominant_frequency(std::span<const float> x, double rate, double lo_hz, double hi_hz) {
  const size_t n = x.size();
  if (n < 4 || rate <= 0) return 0;
  // A hi_hz of 0 or less means no upper limit; either way the search stops at half the sample
  // rate.
  if (hi_hz <= 0 || hi_hz > rate / 2) hi_hz = rate / 2;
  lo_hz = std::max(lo_hz, 0.0);
  if (lo_hz >= hi_hz) return 0;

  // Removing the mean keeps a constant offset from leaking through the window and winning over a
  // low tone.
  double mean = 0;
  for (float v : x) mean += v;
  mean /= static_cast<double>(n);
  auto w = hann(n);
  std::vector<double> xw(n);
  for (size_t i = 0; i < n; ++i) xw[i] = (x[i] - mean) * w[i];

  // Coarse peak on a twice zero-padded FFT grid.
  const size_t nfft = next_pow2(2 * n);
  std::vector<cplx> bins(nfft);
  for (size_t i = 0; i < n; ++i) bins[i] = xw[i];
  fft(bins, false);
  const double bin = rate / static_cast<double>(nfft);
  // Rounding inward keeps the bins inside the requested band. If none fits, the loop does not run,
  // best_p stays -1 and the result is 0.
  auto k_lo = static_cast<size_t>(std::ceil(lo_hz / bin));
  auto k_hi = std::min(static_cast<size_t>(std::floor(hi_hz / bin)), nfft / 2);
  size_t best = k_lo;
  double best_p = -1, total = 0;
  for (size_t k = k_lo; k <= k_hi; ++k) {
    double pw = std::norm(bins[k]);
    total += pw;
    if (pw > best_p) {
      best_p = pw;
      best = k;
    }
  }
  if (best_p <= 0 || total <= 1e-30) return 0;

  // The true peak is within one grid step of the best bin, inside the window's
  // main lobe, where the spectrum has a single maximum: golden-section search.
  double a = std::max(lo_hz, (static_cast<double>(best) - 1) * bin);
  double b = std::min(hi_hz, (static_cast<double>(best) + 1) * bin);
  const double g = (std::sqrt(5.0) - 1) / 2;
  double c = b - g * (b - a), d = a + g * (b - a);
  double pc = dtft_power(xw, c, rate), pd = dtft_power(xw, d, rate);
  // Each round shrinks the bracket to about 0.618 of its width and reuses one of the two inner
  // points, so it costs a single new power evaluation. It stops at 1e-6 Hz, or after 60 rounds.
  for (int it = 0; it < 60 && b - a > 1e-6; ++it) {
    if (pc > pd) {
      b = d;
      d = c;
      pd = pc;
      c = b - g * (b - a);
      pc = dtft_power(xw, c, rate);
    } else {
      a = c;
      c = d;
      pc = pd;
      d = a + g * (b - a);
      pd = dtft_power(xw, d, rate);
    }
  }
  return (a + b) / 2;
}

double tone_amplitude(std::span<const float> x, double hz, double rate) {
  const size_t n = x.size();
  if (n == 0 || rate <= 0) return 0;
  auto w = hann(n);
  double wsum = 0;
  std::vector<double> xw(n);
  for (size_t i = 0; i < n; ++i) {
    xw[i] = x[i] * w[i];
    wsum += w[i];
  }
  if (wsum <= 0) return 0;
  // A sine of amplitude A contributes about A / 2 * wsum at its own frequency, so doubling and
  // dividing by the window sum gives A back. The max guards sqrt against a slightly negative
  // power.
  return 2 * std::sqrt(std::max(dtft_power(xw, hz, rate), 0.0)) / wsum;
}

double rms(std::span<const float> x) {
  if (x.empty()) return 0;
  double s = 0;
  for (float v : x) s += double(v) * v;
  return std::sqrt(s / static_cast<double>(x.size()));
}

// Finds the lag with the highest normalized correlation; a positive lag means that b runs later
// than a. On a tie the smallest lag wins, since only a strictly larger value replaces the best.
Xcorr xcorr_max(std::span<const float> a, std::span<const float> b, long max_lag) {
  const long na = static_cast<long>(a.size()), nb = static_cast<long>(b.size());
  Xcorr best;
  if (na == 0 || nb == 0) return best;
  if (max_lag < 0) max_lag = std::min(na, nb) / 2;

  // c[lag] = sum a[n] b[n + lag], all lags at once: IFFT(conj(A) B).
  const size_t nfft = next_pow2(static_cast<size_t>(na + nb));
  std::vector<cplx> fa(nfft), fb(nfft);
  for (long i = 0; i < na; ++i) fa[static_cast<size_t>(i)] = a[static_cast<size_t>(i)];
  for (long i = 0; i < nb; ++i) fb[static_cast<size_t>(i)] = b[static_cast<size_t>(i)];
  fft(fa, false);
  fft(fb, false);
  for (size_t i = 0; i < nfft; ++i) fa[i] = std::conj(fa[i]) * fb[i];
  fft(fa, true);

  // Energies over each overlap from prefix sums of squares.
  std::vector<double> pa(static_cast<size_t>(na) + 1), pb(static_cast<size_t>(nb) + 1);
  for (long i = 0; i < na; ++i) pa[i + 1] = pa[i] + double(a[i]) * a[i];
  for (long i = 0; i < nb; ++i) pb[i + 1] = pb[i] + double(b[i]) * b[i];
  // Overlaps with almost no energy are skipped against this floor, since dividing by a near-zero
  // energy would turn rounding noise into a high score.
  const double floor = 1e-12 * pa[na] * pb[nb];

  bool found = false;
  for (long lag = -max_lag; lag <= max_lag; ++lag) {
    // With na = nb = 4 and lag = 1 this gives n0 = 0 and n1 = 3, so a[0..3) is compared with
    // b[1..4).
    long n0 = std::max(0L, -lag), n1 = std::min(na, nb - lag);  // a[n0..n1) overlaps b
    if (n1 <= n0) continue;
    double ea = pa[n1] - pa[n0], eb = pb[n1 + lag] - pb[n0 + lag];
    if (ea * eb <= floor || ea <= 0 || eb <= 0) continue;
    // Negative lags sit at the end of the circular result: lag -3 with nfft 1024 is index 1021.
    size_t idx = lag >= 0 ? static_cast<size_t>(lag) : nfft - static_cast<size_t>(-lag);
    double r = std::clamp(fa[idx].real() / std::sqrt(ea * eb), -1.0, 1.0);
    if (!found || r > best.peak) {
      best = {r, lag};
      found = true;
    }
  }
  return best;
}

// Phase is in radians. The length is rounded to whole samples, and a negative duration gives an
// empty result.
std::vector<float> make_sine(double hz, double seconds, double amp, double rate, double phase) {
  auto n = static_cast<size_t>(std::max(0LL, std::llround(seconds * rate)));
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate + phase));
  return out;
}

// Linear interpolation. Going from 8000 to 16000, output 3 has num = 24000, so i0 = 1 and frac =
// 0.5, halfway between x[1] and x[2].
std::vector<float> resample(std::span<const float> x, int from_rate, int to_rate) {
  if (from_rate <= 0 || to_rate <= 0 || x.empty()) return {};
  if (from_rate == to_rate) return {x.begin(), x.end()};
  const auto n = static_cast<long long>(x.size());
  const long long m = std::llround(static_cast<double>(n) * to_rate / from_rate);
  std::vector<float> out(static_cast<size_t>(std::max(m, 0LL)));
  for (long long i = 0; i < m; ++i) {
    // Exact position i * from / to, as a whole part and a fraction.
    long long num = i * from_rate;
    long long i0 = num / to_rate;
    double frac = static_cast<double>(num % to_rate) / to_rate;
    // Positions at or past the last sample have no right neighbour, so the last sample is held.
    if (i0 >= n - 1) {
      out[static_cast<size_t>(i)] = x[static_cast<size_t>(n - 1)];
    } else {
      double v0 = x[static_cast<size_t>(i0)], v1 = x[static_cast<size_t>(i0 + 1)];
      out[static_cast<size_t>(i)] = static_cast<float>(v0 + (v1 - v0) * frac);
    }
  }
  return out;
}

// ---- WAV files --------------------------------------------------------------

bool write_wav(const std::string& path, std::span<const float> samples, int rate, WavFormat format) {
  if (rate <= 0) return false;
  const bool flt = format == WavFormat::float32;
  const uint16_t bytes = flt ? 4 : 2;
  const uint64_t data_size = uint64_t(samples.size()) * bytes;
  // Sizes in the file are 32-bit; stopping short of the maximum leaves room for the header bytes
  // that the RIFF size also counts.
  if (data_size > 0xFFFFFF00u) return false;
  std::string h;
  std::string fmt;
  put_le16(fmt, flt ? 3 : 1);  // IEEE float / PCM
  put_le16(fmt, 1);            // channels
  put_le32(fmt, static_cast<uint32_t>(rate));
  put_le32(fmt, static_cast<uint32_t>(rate) * bytes);
  put_le16(fmt, bytes);  // block align
  put_le16(fmt, static_cast<uint16_t>(bytes * 8));
  if (flt) put_le16(fmt, 0);  // no extension
  std::string chunks = "WAVE";
  chunks += "fmt ";
  put_le32(chunks, static_cast<uint32_t>(fmt.size()));
  chunks += fmt;
  if (flt) {
    chunks += "fact";
    put_le32(chunks, 4);
    put_le32(chunks, static_cast<uint32_t>(samples.size()));
  }
  chunks += "data";
  put_le32(chunks, static_cast<uint32_t>(data_size));
  h = "RIFF";
  // The RIFF size counts all that follows it: for 16-bit output 4 + 24 + 8 = 36 bytes plus the
  // data. The data size is always even, so no pad byte is needed.
  put_le32(h, static_cast<uint32_t>(chunks.size() + data_size));
  h += chunks;
  h.reserve(h.size() + data_size);
  for (float v : samples) {
    if (flt) {
      put_le32(h, std::bit_cast<uint32_t>(v));
    } else {
      double c = std::clamp(static_cast<double>(v), -1.0, 1.0);
      // clamp passes NaN through, as both its comparisons are false, and lround has no defined
      // result for it.
      if (std::isnan(c)) c = 0;
      auto q = static_cast<long>(std::lround(c * 32767.0));
      put_le16(h, static_cast<uint16_t>(static_cast<int16_t>(q)));
    }
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(h.data(), static_cast<std::streamsize>(h.size()));
  // Closing flushes, so a write error that appears only then, such as a full disk, is still caught
  // below.
  f.close();
  return !f.fail();
}

bool write_wav_16k(const std::string& path, std::span<const float> samples) {
  return write_wav(path, samples, k_rate, WavFormat::float32);
}

// Reads PCM or float WAV data and averages the channels to mono. out is written only after every
// check has passed, so a failure leaves it as it was.
bool read_wav(const std::string& path, Wav& out, std::string* err) {
  auto fail = [&](const std::string& why) {
    if (err) *err = path + ": " + why;
    return false;
  };
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail("cannot open");
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0)
    return fail("not a RIFF/WAVE file");
  auto le16 = [&](size_t o) { return static_cast<uint16_t>(d[o] | d[o + 1] << 8); };

  uint16_t tag = 0, channels = 0, block = 0, bits = 0;
  uint32_t rate = 0;
  bool have_fmt = false;
  size_t data_off = 0, data_size = 0;
  bool have_data = false;
  // Walks the chunks, skipping unknown ones, and stops at the first data chunk; the fmt chunk must
  // therefore come before it.
  for (size_t off = 12; off + 8 <= d.size();) {
    const uint8_t* id = d.data() + off;
    uint64_t size = le32(d.data() + off + 4);
    size_t body = off + 8;
    uint64_t avail = d.size() - body;
    if (std::memcmp(id, "fmt ", 4) == 0) {
      // Unlike data, fmt must be complete, because the fields below are read at fixed offsets.
      if (size < 16 || size > avail) return fail("short fmt chunk");
      tag = le16(body);
      channels = le16(body + 2);
      rate = le32(d.data() + body + 4);
      block = le16(body + 12);
      bits = le16(body + 14);
      if (tag == 0xFFFE) {
        if (size < 40) return fail("short extensible fmt chunk");
        tag = le16(body + 24);  // first two bytes of the sub-format GUID
      }
      have_fmt = true;
    } else if (std::memcmp(id, "data", 4) == 0) {
      data_off = body;
      data_size = static_cast<size_t>(std::min(size, avail));  // streamed files may overstate it
      have_data = true;
      break;
    }
    // Chunks are padded to an even length, so a size of 5 advances by 6. Capping at avail keeps
    // off within the file.
    off = body + static_cast<size_t>(std::min(size + (size & 1), avail));
  }
  if (!have_fmt) return fail("no fmt chunk");
  if (!have_data) return fail("no data chunk");
  if (channels == 0 || rate == 0) return fail("bad channel count or rate");
  const unsigned bps = bits / 8;
  const bool pcm = tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  const bool flt = tag == 3 && (bits == 32 || bits == 64);
  if (!pcm && !flt) return fail("unsupported format tag " + std::to_string(tag) + " / " + std::to_string(bits) + " bits");
  // Also guarantees that block is not zero for the division below, and that the sample offsets
  // stay inside each frame.
  if (block != channels * bps) return fail("block size does not match channels and bits");

  // Rounds down, so an incomplete frame at the end is dropped.
  const size_t frames = data_size / block;
  out.rate = static_cast<int>(rate);
  out.channels = channels;
  out.samples.assign(frames, 0.0f);
  const uint8_t* p = d.data() + data_off;
  for (size_t i = 0; i < frames; ++i) {
    double sum = -0.0;  // so a mono -0.0 stays -0.0: the copy is bit-exact
    for (unsigned c = 0; c < channels; ++c) {
      const uint8_t* s = p + i * block + c * bps;
      double v = 0;
      if (flt && bits == 32) {
        v = std::bit_cast<float>(le32(s));
      } else if (flt) {
        uint64_t u = le32(s) | uint64_t(le32(s + 4)) << 32;
        v = std::bit_cast<double>(u);
      } else if (bits == 8) {
        // 8-bit WAV samples are unsigned with silence at 128, so 0 maps to -1.0.
        v = (s[0] - 128) / 128.0;
      } else if (bits == 16) {
        v = static_cast<int16_t>(s[0] | s[1] << 8) / 32768.0;
      } else if (bits == 24) {
        // Loads the three bytes into the top of the word, so that shifting back by 8 carries the
        // sign down: 00 00 80 becomes -8388608, which scales to -1.0.
        int32_t iv = static_cast<int32_t>(uint32_t(s[0]) << 8 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 24) >> 8;
        v = iv / 8388608.0;
      } else {
        v = static_cast<int32_t>(le32(s)) / 2147483648.0;
      }
      sum += v;
    }
    out.samples[i] = static_cast<float>(sum / channels);
  }
  return true;
}

}  // namespace host
