/*
 * Runs a child process in its own process group and moves bytes through three non-blocking pipes
 * under the caller's deadlines. spawn() fills a Proc; after that pump() does one poll step,
 * putting stdout into pending_ and stderr into err_text_, and the send, read and wait paths call
 * it. Taking in output while writing or waiting keeps the child from blocking on a full pipe,
 * unless stall_output_ is set. The exit code comes from Child::reap(), which caches it, so a pid
 * already given back is not signalled or waited for again. A child that reads to end of file needs
 * close_input() before wait_exit().
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "util.h"

extern char** environ;

namespace host {

using detail::deadline_in;
using detail::errno_text;
using detail::ms_left;

namespace {

// read_available() and send_bytes() need this: they learn from EAGAIN that a pipe is empty or
// full, where a blocking descriptor would hang them past any deadline.
void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// A pipe whose ends are close-on-exec and numbered 3 or above, so that moving
// the child's ends onto 0, 1 and 2 can never overwrite one another.
bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  for (int& fd : fds) {
    if (fd < 3) {
      // If this process runs with stdin closed, pipe() may hand out 0; the duplicate gets the
      // lowest free number from 3 up. A failed fcntl leaves -1, which makes is_open() false below,
      // while the other end is still owned and closed by its Fd.
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = moved;
    } else {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return read_end.is_open() && write_end.is_open();
}

void ignore_sigpipe() {
  static std::once_flag once;
  // The disposition is process-wide, so it is set on the first spawn only; a handler installed
  // later is not overwritten by the next spawn.
  std::call_once(once, [] {
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& c : changes) {
    // Splits at the first '=', so "K=a=b" sets K to "a=b". With no '=', substr takes the whole
    // string as the key and nothing is added back after the erase.
    auto eq = c.find('=');
    std::string key = c.substr(0, eq);
    std::erase_if(env, [&](const std::string& s) {
      // Requiring '=' right after the key keeps longer names: removing "PATH" must not drop
      // "PATHEXT=x".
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
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    eof = true;
    return;
  }
}

// Everything already in a pipe, without waiting for more.
template <typename Buf>
void read_available(const Fd& fd, Buf& out, bool& eof) {
  // The descriptor must be non-blocking. A read that adds nothing means the pipe is empty for now
  // or has ended, and either one stops the loop.
  while (fd.is_open() && !eof) {
    size_t before = out.size();
    read_chunk(fd.get(), out, eof);
    if (out.size() == before) break;  // would block
  }
}

}  // namespace

// ---- Owning handles -----------------------------------------------------------

void Fd::reset(int fd) {
  // fd must not be the descriptor already held, which would be closed here and then kept.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Ends the current child before taking over the other's pid. The source is left with pid -1, so
// its destructor has nothing to kill.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    exit_code_ = std::exchange(o.exit_code_, std::nullopt);
  }
  return *this;
}

// Works in two steps: waitid with WNOWAIT sees the exit but leaves the zombie, the group is killed
// while the pid is still reserved, and only then does waitpid release it. Swapping the last two
// could send SIGKILL to a stranger's group.
bool Child::reap(bool block, std::string* why) {
  if (exit_code_) return true;
  if (pid_ <= 0) return false;
  for (;;) {
    // Zeroed because waitid with WNOHANG succeeds even when nothing has exited; si_pid still being
    // 0 is what tells that case apart.
    siginfo_t si = {};
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (r != 0) {
      if (errno == EINTR) continue;
      if (why) *why = errno_text("waitid", errno);
      exit_code_ = -1;  // someone else reaped it; nothing of ours is left to wait for
      return true;
    }
    if (si.si_pid == 0) return false;  // still running
    break;
  }
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that calls exit(3) gives 3; one ended by SIGTERM (15) gives 128 + 15 = 143.
  if (WIFEXITED(status))
    exit_code_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    exit_code_ = 128 + WTERMSIG(status);
  else
    exit_code_ = -1;
  return true;
}

// Does nothing without a child or once it is reaped, since the pid may by then belong to another
// process.
void Child::kill_and_reap() {
  if (pid_ <= 0 || exit_code_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  reap(true);  // SIGKILL cannot be caught: this returns
}

// ---- Proc -------------------------------------------------------------------

// Waits at most timeout_ms for any of: stdout readable (if read_out), stderr
// readable, stdin writable (if want_in); reads what is readable. Returns true
// when stdin became writable or broken (so a write should be tried).
bool Proc::pump(int timeout_ms, bool read_out, bool want_in) {
  // The indexes stay -1 for streams left out, because the slots are filled in order: with stdout
  // ended, stderr takes slot 0. Ended streams must be skipped, or their constant POLLHUP would
  // make every poll return at once.
  pollfd fds[3];
  int n = 0, i_out = -1, i_err = -1, i_in = -1;
  if (read_out && out_.is_open() && !out_eof_) {
    i_out = n;
    fds[n++] = {out_.get(), POLLIN, 0};
  }
  if (err_.is_open() && !err_eof_) {
    i_err = n;
    fds[n++] = {err_.get(), POLLIN, 0};
  }
  if (want_in && in_.is_open()) {
    i_in = n;
    fds[n++] = {in_.get(), POLLOUT, 0};
  }
  // With no descriptors this is a plain sleep, which still paces callers that loop. A negative
  // timeout would mean waiting forever, so it is raised to 0.
  int r = ::poll(n ? fds : nullptr, static_cast<nfds_t>(n), std::max(timeout_ms, 0));
  if (r <= 0) return false;  // timeout, or EINTR: the caller re-checks its deadline
  constexpr short readable = POLLIN | POLLHUP | POLLERR;
  if (i_out >= 0 && (fds[i_out].revents & (readable | POLLNVAL))) {
    if (fds[i_out].revents & POLLNVAL)
      out_eof_ = true;
    else
      read_chunk(out_.get(), pending_, out_eof_);
  }
  if (i_err >= 0 && (fds[i_err].revents & (readable | POLLNVAL))) {
    if (fds[i_err].revents & POLLNVAL)
      err_eof_ = true;
    else
      read_chunk(err_.get(), err_text_, err_eof_);
  }
  // Any event counts, POLLERR included: the write that follows then reports the real error, such
  // as EPIPE.
  return i_in >= 0 && fds[i_in].revents != 0;
}

// Tries the write first and polls only when the pipe is full, so a timeout of 0 still sends what
// fits. On failure part of the bytes may already have reached the child.
bool Proc::send_bytes(std::string_view bytes, int timeout_ms) {
  if (!in_.is_open()) {
    last_error_ = "stdin is closed";
    return false;
  }
  auto deadline = deadline_in(timeout_ms);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(in_.get(), bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      last_error_ = errno_text("write to stdin", errno);
      return false;
    }
    int left = ms_left(deadline);
    if (left == 0) {
      last_error_ = "timeout writing to stdin (" + std::to_string(off) + " of " + std::to_string(bytes.size()) +
                    " bytes taken)";
      return false;
    }
    pump(left, !stall_output_, true);
  }
  return true;
}

void Proc::take(size_t n) {
  n = std::min(n, pending_.size());
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  taken_ += n;
}

const std::string& Proc::set_fault(std::string why) {
  // An empty string stands for "no fault", so only a non-empty reason sticks.
  if (fault_.empty()) fault_ = std::move(why);
  return fault_;
}

// Reaching end of file also counts as progress. Data on stderr alone can end the poll early with
// false, so a false result does not prove that timeout_ms has passed.
bool Proc::read_more(int timeout_ms) {
  size_t before = pending_.size();
  bool ended = stdout_ended();
  pump(timeout_ms, true, false);
  return pending_.size() != before || stdout_ended() != ended;
}

size_t Proc::read_raw(std::string& out) {
  size_t before = out.size();
  // The bytes already buffered are older than those still in the pipe, so they go first.
  out.append(pending_.begin(), pending_.end());
  taken_ += pending_.size();
  pending_.clear();
  read_available(out_, out, out_eof_);
  return out.size() - before;
}

bool spawn(Proc& p, const std::string& exe, const std::vector<std::string>& args,
           const std::vector<std::string>& env) {
  p = Proc{};  // the one it held is finished first
  ignore_sigpipe();

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
    p.last_error_ = errno_text("pipe", errno);
    return false;
  }

  std::vector<std::string> argv_s;
  argv_s.push_back(exe);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings, so argv_s must be complete first: growing the vector later
  // would move short strings and leave the pointers dangling. The same holds for env_s.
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
  // dup2 clears close-on-exec on 0, 1 and 2, so only these copies survive the exec. A leaked write
  // end of stdin would keep the child from seeing end of file.
  posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  sigset_t all, none;
  sigfillset(&all);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to
  // reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 means a new group numbered like the child's pid, which is why kill(-pid) reaches the
  // child and its descendants in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so rc is reported and not errno.
  if (rc != 0) {
    p.last_error_ = errno_text(("spawn " + exe).c_str(), rc);
    return false;
  }
  p.child_ = Child(pid);
  p.in_ = std::move(in_w);
  p.out_ = std::move(out_r);
  p.err_ = std::move(err_r);
  set_nonblocking(p.in_.get());
  set_nonblocking(p.out_.get());
  set_nonblocking(p.err_.get());
  return true;  // the child's ends close here, with in_r, out_w and err_w
}

bool send_line(Proc& p, std::string_view line, int timeout_ms) {
  if (line.ends_with('\n')) return p.send_bytes(line, timeout_ms);
  // The newline goes into a copy so that line and terminator share one send and one deadline.
  std::string s(line);
  s.push_back('\n');
  return p.send_bytes(s, timeout_ms);
}

bool send_raw(Proc& p, std::string_view bytes, int timeout_ms) { return p.send_bytes(bytes, timeout_ms); }

void close_input(Proc& p) { p.in_.reset(); }

void close_output(Proc& p) {
  p.out_.reset();
  p.out_eof_ = true;
  p.pending_.clear();
}

// A child that has exited but is not yet reaped still counts as running; its pid stays reserved,
// so the signal cannot hit another process.
bool send_signal(Proc& p, int sig) {
  if (!p.running()) {
    p.last_error_ = "no running child";
    return false;
  }
  if (::kill(p.pid(), sig) != 0) {
    p.last_error_ = errno_text("kill", errno);
    return false;
  }
  return true;
}

std::optional<int> wait_exit(Proc& p, int timeout_ms) {
  if (p.exit_code()) return p.exit_code();
  if (p.pid() <= 0) {
    p.last_error_ = "no child";
    return std::nullopt;
  }
  auto deadline = deadline_in(timeout_ms);
  for (;;) {
    // Checked before the deadline, so a timeout of 0 still notices a child that has already
    // exited.
    if (p.reap(false)) {
      // Nobody is left to write: take in what the pipes still hold.
      read_available(p.err_, p.err_text_, p.err_eof_);
      if (!p.stall_output_) read_available(p.out_, p.pending_, p.out_eof_);
      return p.exit_code();
    }
    int left = ms_left(deadline);
    if (left == 0) {
      p.last_error_ = "timeout waiting for the child to exit";
      return std::nullopt;
    }
    // The poll watches pipes, not the exit itself, so the 5 ms cap bounds how late a silent
    // child's exit is noticed.
    p.pump(std::min(left, 5), !p.stall_output_, false);
  }
}

void kill_hard(Proc& p) {
  if (!p.running()) return;
  ::kill(-p.pid(), SIGKILL);
  ::kill(p.pid(), SIGKILL);
  // SIGKILL cannot be caught; the wait is bounded all the same.
  auto deadline = deadline_in(10000);
  // On giving up, the child stays unreaped and p still owns it.
  while (!p.reap(false)) {
    if (ms_left(deadline) == 0) {
      p.last_error_ = "child did not die after SIGKILL";
      return;
    }
    ::poll(nullptr, 0, 1);
  }
}

// Stdin closes first so that a child waiting for end of file can quit within the grace period.
// Stderr is drained before its descriptor closes and stays readable through err_text().
void finish(Proc& p, int grace_ms) {
  close_input(p);
  if (p.running()) {
    if (grace_ms > 0) wait_exit(p, grace_ms);
    if (!p.reap(false)) kill_hard(p);
  }
  read_available(p.err_, p.err_text_, p.err_eof_);
  p.out_.reset();
  p.err_.reset();
}

const std::string& drain_stderr(Proc& p) {
  read_available(p.err_, p.err_text_, p.err_eof_);
  return p.err_text_;
}

RunResult run(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
              int timeout_ms) {
  RunResult r;
  Proc p;
  if (!spawn(p, exe, args, env)) {
    r.why = p.last_error();
    return r;
  }
  close_input(p);
  r.code = wait_exit(p, timeout_ms);
  if (!r.code) {
    r.why = exe + " did not finish in " + std::to_string(timeout_ms) + " ms";
    // Killing comes before the last reads, so output written before the deadline is still
    // collected.
    kill_hard(p);
  }
  p.read_raw(r.out);
  r.err = drain_stderr(p);
  return r;
}

}  // namespace host
