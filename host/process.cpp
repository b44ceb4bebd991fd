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

using detail::Clock;
using detail::deadline_in;
using detail::errno_text;
using detail::ms_left;

namespace {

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
      int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      ::close(fds[i]);
      fds[i] = moved;
    } else {
      ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    }
  }
  if (fds[0] < 0 || fds[1] < 0) {
    close_fd(fds[0]);
    close_fd(fds[1]);
    return false;
  }
  return true;
}

void ignore_sigpipe() {
  static std::once_flag once;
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
    auto eq = c.find('=');
    std::string key = c.substr(0, eq);
    std::erase_if(env, [&](const std::string& s) {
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

// Waits at most timeout_ms for any of: stdout readable (if read_out), stderr
// readable, stdin writable (if want_in); reads what is readable. Returns true

}  // namespace

// when stdin became writable or broken (so a write should be tried).
bool pump(Proc& p, int timeout_ms, bool read_out, bool want_in) {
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
  int r = ::poll(n ? fds : nullptr, static_cast<nfds_t>(n), std::max(timeout_ms, 0));
  if (r <= 0) return false;  // timeout, or EINTR: the caller re-checks its deadline
  constexpr short readable = POLLIN | POLLHUP | POLLERR;
  if (i_out >= 0 && (fds[i_out].revents & (readable | POLLNVAL))) {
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
  return i_in >= 0 && fds[i_in].revents != 0;
}

// Reaps the child if it has exited (or, with block, once it does). Before
// reaping, kills whatever is left in its process group: while the child is an

namespace {

// unreaped zombie its group id cannot be reused, so this hits only our own.
bool reap(Proc& p, bool block) {
  if (p.exit_code) return true;
  if (p.pid <= 0) return false;
  for (;;) {
    siginfo_t si = {};
    int r = ::waitid(P_PID, static_cast<id_t>(p.pid), &si, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (r != 0) {
      if (errno == EINTR) continue;
      p.last_error = errno_text("waitid", errno);
      p.exit_code = -1;  // someone else reaped it; nothing of ours is left to wait for
      return true;
    }
    if (si.si_pid == 0) return false;  // still running
    break;
  }
  ::kill(-p.pid, SIGKILL);
  int status = 0;
  while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
  }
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
    if (out.size() == before) break;  // would block
  }
}

bool send_bytes(Proc& p, std::string_view bytes, int timeout_ms) {
  if (p.in_fd < 0) {
    p.last_error = "stdin is closed";
    return false;
  }
  auto deadline = deadline_in(timeout_ms);
  size_t off = 0;
  while (off < bytes.size()) {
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
    pump(p, left, !p.stall_output, true);
  }
  return true;
}

}  // namespace

// ---- Proc -------------------------------------------------------------------

Proc::Proc(Proc&& o) noexcept { *this = std::move(o); }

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
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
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
  set_nonblocking(p.in_fd);
  set_nonblocking(p.out_fd);
  set_nonblocking(p.err_fd);
  return true;
}

bool send_line(Proc& p, std::string_view line, int timeout_ms) {
  if (line.ends_with('\n')) return send_bytes(p, line, timeout_ms);
  std::string s(line);
  s.push_back('\n');
  return send_bytes(p, s, timeout_ms);
}

bool send_raw(Proc& p, std::string_view bytes, int timeout_ms) { return send_bytes(p, bytes, timeout_ms); }

void close_input(Proc& p) { close_fd(p.in_fd); }

void close_output(Proc& p) {
  close_fd(p.out_fd);
  p.out_eof = true;
  p.pending.clear();
}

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
      if (!p.stall_output) read_available(p.out_fd, p.pending, p.out_eof);
      return p.exit_code;
    }
    int left = ms_left(deadline);
    if (left == 0) {
      p.last_error = "timeout waiting for the child to exit";
      return std::nullopt;
    }
    pump(p, std::min(left, 5), !p.stall_output, false);
  }
}

void kill_hard(Proc& p) {
  if (p.pid <= 0 || p.exit_code) return;
  ::kill(-p.pid, SIGKILL);
  ::kill(p.pid, SIGKILL);
  // SIGKILL cannot be caught; the wait is bounded all the same.
  auto deadline = deadline_in(10000);
  while (!reap(p, false)) {
    if (ms_left(deadline) == 0) {
      p.last_error = "child did not die after SIGKILL";
      return;
    }
    ::poll(nullptr, 0, 1);
  }
}

void finish(Proc& p, int grace_ms) {
  close_input(p);
  if (p.pid > 0 && !p.exit_code) {
    if (grace_ms > 0) wait_exit(p, grace_ms);
    if (!reap(p, false)) kill_hard(p);
  }
  read_available(p.err_fd, p.err_text, p.err_eof);
  close_fd(p.out_fd);
  close_fd(p.err_fd);
}

const std::string& drain_stderr(Proc& p) {
  read_available(p.err_fd, p.err_text, p.err_eof);
  return p.err_text;
}
}  // namespace host
