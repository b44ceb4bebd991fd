// The child process: start a program with its three standard streams on pipes,
// write its stdin, read its stdout and stderr, signal it, wait for it, end it.
//
// Nothing here blocks without a deadline: every wait is a poll() bounded by the
// caller's timeout, and a Proc reaps its child (killing it if needed) when it is
// finished or destroyed, so a failing test never leaves a process behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

// ---- Owning handles -----------------------------------------------------------

// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void reset(int fd = -1);  // closes the one held

 private:
  int fd_ = -1;
};

// A child process and, once reaped, how it ended. Dropping an unreaped child
// (destroyed or assigned over) kills its process group and reaps it.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), exit_code_(std::exchange(o.exit_code_, std::nullopt)) {}
  Child& operator=(Child&& o) noexcept;
  ~Child() { kill_and_reap(); }

  pid_t pid() const { return pid_; }
  const std::optional<int>& exit_code() const { return exit_code_; }

  // Reaps the child if it has exited (with block, once it does). Before that,
  // kills whatever is left in its process group: while the child is an unreaped
  // zombie its group id cannot be reused, so this hits only our own. True once
  // reaped; *why says so if someone else reaped it first.
  bool reap(bool block, std::string* why = nullptr);
  void kill_and_reap();

 private:
  pid_t pid_ = -1;                // it leads its own process group
  std::optional<int> exit_code_;  // exit status, or 128 + signal; -1 if unknown
};

// ---- The child process ------------------------------------------------------

// A child with its stdin, stdout and stderr on pipes. The helpers below change
// it; callers read it through the accessors. Moving hands the child over;
// destroying closes our ends of the pipes, then kills and reaps the child.
class Proc {
 public:
  pid_t pid() const { return child_.pid(); }  // -1 when there is none
  const std::optional<int>& exit_code() const { return child_.exit_code(); }
  bool running() const { return child_.pid() > 0 && !child_.exit_code(); }
  // What has been read from its stderr so far (drain_stderr() reads more).
  const std::string& err_text() const { return err_text_; }
  // The first protocol fault in its stdout; once set, it sticks.
  const std::string& fault() const { return fault_; }
  // Why the last helper that failed did.
  const std::string& last_error() const { return last_error_; }
  bool stdin_open() const { return in_.is_open(); }
  bool stdout_open() const { return out_.is_open(); }
  bool stderr_open() const { return err_.is_open(); }
  // Our read end of its stdout, for poll() and fcntl(); read it through read_raw().
  int stdout_fd() const { return out_.get(); }
  // Stdout has reached end of file (or we closed it).
  bool stdout_ended() const { return out_eof_ || !out_.is_open(); }

  // When set, only the frame reader and read_raw() read stdout; otherwise the
  // other helpers also take it in while they wait, so a child blocked writing
  // can never deadlock a test. Set it to build up back-pressure on purpose.
  bool stall_output() const { return stall_output_; }
  void set_stall_output(bool on) { stall_output_ = on; }

  // For code built on these helpers, to say why it failed.
  void set_last_error(std::string why) { last_error_ = std::move(why); }

  // ---- the stdout stream, for a decoder ----
  // Bytes read from stdout but not yet taken.
  std::span<const uint8_t> unread() const { return pending_; }
  // Bytes taken so far: the stream offset of unread().
  uint64_t taken() const { return taken_; }
  void take(size_t n);
  // Records the stream's first fault (later ones are dropped) and returns it.
  const std::string& set_fault(std::string why);
  // Waits at most timeout_ms for stdout (reading stderr meanwhile) and reads
  // what has come; false when nothing was readable in time.
  bool read_more(int timeout_ms);
  // Moves the unread bytes and everything stdout holds now, without waiting,
  // into out, for a child whose stdout is plain bytes; returns how many.
  size_t read_raw(std::string& out);

 private:
  friend bool spawn(Proc&, const std::string&, const std::vector<std::string>&, const std::vector<std::string>&);
  friend bool send_line(Proc&, std::string_view, int);
  friend bool send_raw(Proc&, std::string_view, int);
  friend void close_input(Proc&);
  friend void close_output(Proc&);
  friend bool send_signal(Proc&, int);
  friend std::optional<int> wait_exit(Proc&, int);
  friend void kill_hard(Proc&);
  friend void finish(Proc&, int);
  friend const std::string& drain_stderr(Proc&);

  bool pump(int timeout_ms, bool read_out, bool want_in);
  bool send_bytes(std::string_view bytes, int timeout_ms);
  bool reap(bool block) { return child_.reap(block, &last_error_); }

  // The child first: members are destroyed last to first, so our pipe ends
  // close before the child is killed and reaped.
  Child child_;
  Fd in_;   // our write end of its stdin
  Fd out_;  // our read end of its stdout
  Fd err_;  // our read end of its stderr
  bool out_eof_ = false;
  bool err_eof_ = false;
  std::vector<uint8_t> pending_;  // stdout bytes read but not yet taken
  uint64_t taken_ = 0;
  std::string err_text_;
  std::string fault_;
  std::string last_error_;
  bool stall_output_ = false;
};

// Starts exe (a path, or a name looked up in PATH) with args (argv[1..]) and
// stdin, stdout and stderr on pipes. The environment is ours with `env` applied:
// "K=V" sets or overrides K, a bare "K" removes it. The child gets default
// signal dispositions and an empty signal mask whatever ours are, and its own
// process group. Returns false (reason in last_error) if exe cannot be run.
// Ignores SIGPIPE in this process, so writes to a dead child fail with EPIPE.
bool spawn(Proc& p, const std::string& exe, const std::vector<std::string>& args,
           const std::vector<std::string>& env = {});

// Writes line plus '\n' (unless it already ends with one). Waits at most
// timeout_ms for the pipe to take it all, reading stderr (and stdout, see
// stall_output) meanwhile. False on EPIPE, another error or timeout.
bool send_line(Proc& p, std::string_view line, int timeout_ms = 5000);
// Writes exactly these bytes; otherwise as send_line.
bool send_raw(Proc& p, std::string_view bytes, int timeout_ms = 5000);

void close_input(Proc& p);   // the child sees end of file on stdin
void close_output(Proc& p);  // drops our end of its stdout (its writes get EPIPE)

bool send_signal(Proc& p, int sig);  // to the child only, while it runs

// Waits at most timeout_ms for the child to exit; returns its exit code, or 128
// + the signal that ended it; nullopt on timeout. Once it has exited, whatever
// else is left in its process group is killed. Drains stderr (and stdout unless
// stall_output) while waiting, and takes in what those pipes still hold after.
std::optional<int> wait_exit(Proc& p, int timeout_ms);

// SIGKILL to the child's process group, then reaps the child.
void kill_hard(Proc& p);

// Closes stdin, gives the child grace_ms to exit by itself, kills it if it has
// not, reaps it and closes every descriptor.
void finish(Proc& p, int grace_ms = 0);

// Reads whatever the child has written on stderr by now without waiting and
// returns everything captured so far (p.err_text()).
const std::string& drain_stderr(Proc& p);

// ---- A program run to its end ------------------------------------------------

struct RunResult {
  // Its exit code, or 128 + the signal that ended it; nullopt when it could not
  // be started or did not end in time (it was killed then; why says which).
  std::optional<int> code;
  std::string out;  // its stdout, byte for byte
  std::string err;  // its stderr
  std::string why;
};

// Runs exe with args (env as spawn() takes it) and stdin closed to its end,
// reading stdout and stderr meanwhile; kills it if it runs longer than timeout_ms.
RunResult run(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              int timeout_ms = 30000);

}  // namespace host
