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
#include <string>
#include <string_view>
#include <vector>

namespace host {

// ---- The child process ------------------------------------------------------

struct Proc {
  pid_t pid = -1;     // the child; it leads its own process group
  int in_fd = -1;     // our write end of its stdin
  int out_fd = -1;    // our read end of its stdout
  int err_fd = -1;    // our read end of its stderr
  bool out_eof = false;  // stdout reached end of file (or we closed it)
  bool err_eof = false;
  std::vector<uint8_t> pending;  // stdout bytes read but not yet decoded
  uint64_t consumed = 0;         // stdout bytes decoded into frames so far
  std::string err_text;          // everything read from its stderr so far
  std::string fault;             // first protocol fault; once set, sticks
  std::string last_error;        // why the last helper that failed did
  std::optional<int> exit_code;  // once reaped: exit status, or 128 + signal
  // When set, only read_frame() reads stdout; otherwise the other helpers also
  // drain it into `pending` while they wait, so a child blocked writing can never
  // deadlock a test. Set it to build up back-pressure on purpose.
  bool stall_output = false;

  Proc() = default;
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  Proc(Proc&& o) noexcept;
  Proc& operator=(Proc&& o) noexcept;
  ~Proc();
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
// not, reaps it and closes every descriptor. The destructor does finish(p, 0).
void finish(Proc& p, int grace_ms = 0);

// Reads whatever the child has written on stderr by now without waiting and
// returns everything captured so far (p.err_text).
const std::string& drain_stderr(Proc& p);

// For the frame reader: waits at most timeout_ms for stdout (if read_out) or
// stderr to be readable, or stdin writable (if want_in), and reads what is
// readable. True when stdin became writable or broken.
bool pump(Proc& p, int timeout_ms, bool read_out, bool want_in);

}  // namespace host
