// The child process helpers: environment, arguments, stdin, exit codes,
// signals, deadlines, and that no child or grandchild outlives its Proc.

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <optional>
#include <thread>

#include "test_support.h"

namespace {

using namespace host_test;

TEST(Process, EnvironmentIsOursWithChanges) {
  ::setenv("HOST_TEST_KEEP", "kept", 1);
  ::setenv("HOST_TEST_DROP", "dropped", 1);
  ::setenv("HOST_TEST_OVER", "old", 1);
  host::Proc p;
  // The "-unset" expansion applies only when the variable is absent, not when it is empty, so it
  // shows that a bare key removes the entry. The last change has two '=' signs and must split at
  // the first, leaving the value "a=b".
  ASSERT_TRUE(host::spawn(p, "/bin/sh",
                          {"-c", R"(printf '%s|%s|%s|%s' "$HOST_TEST_KEEP" "${HOST_TEST_DROP-unset}" )"
                                 R"("$HOST_TEST_OVER" "$HOST_TEST_NEW" >&2)"},
                          {"HOST_TEST_DROP", "HOST_TEST_OVER=new", "HOST_TEST_NEW=a=b"}))
      << p.last_error();
  EXPECT_EQ(host::wait_exit(p, 5000), 0);
  EXPECT_EQ(host::drain_stderr(p), "kept|unset|new|a=b");
}

TEST(Process, ArgumentsArePassedVerbatim) {
  host::Proc p;
  // With sh -c the first extra argument becomes $0, so "$@" starts at "a b". printf repeats its
  // format for each argument, which makes the empty one visible as "[]". The bare name "sh" also
  // goes through the PATH lookup.
  ASSERT_TRUE(host::spawn(p, "sh", {"-c", R"(printf '[%s]' "$@" >&2)", "zero", "a b", "", "'\"$x"}))
      << p.last_error();
  EXPECT_EQ(host::wait_exit(p, 5000), 0);
  EXPECT_EQ(host::drain_stderr(p), "[a b][]['\"$x]");
}

TEST(Process, SpawnOfAMissingProgramFails) {
  host::Proc p;
  EXPECT_FALSE(host::spawn(p, "/nonexistent/pemble-nothing", {}));
  EXPECT_FALSE(p.last_error().empty());
  // spawn() stores the pid only after posix_spawnp succeeds, so a failed start leaves the Proc
  // without a child.
  EXPECT_EQ(p.pid(), -1);
  EXPECT_FALSE(host::spawn(p, "pemble-no-such-program-in-path", {}));
}

TEST(Process, LinesAndRawBytesReachStdin) {
  host::Proc p;
  ASSERT_TRUE(host::spawn(p, "/bin/sh", {"-c", "cat >&2"})) << p.last_error();
  // The first line gets its newline added, the second already has one and must not get another,
  // and the raw bytes go out unchanged.
  EXPECT_TRUE(host::send_line(p, R"({"cmd":"open","gen":7})"));
  EXPECT_TRUE(host::send_line(p, "{\"cmd\":\"list\"}\n"));
  EXPECT_TRUE(host::send_raw(p, "no newline"));
  // cat ends only at end of file, so waiting without this would run into the timeout.
  host::close_input(p);
  EXPECT_EQ(host::wait_exit(p, 5000), 0);
  EXPECT_EQ(p.err_text(), "{\"cmd\":\"open\",\"gen\":7}\n{\"cmd\":\"list\"}\nno newline");
  // Fails before any write, because the descriptor is already closed on our side.
  EXPECT_FALSE(host::send_line(p, "after close"));
}

TEST(Process, WritingToAnExitedChildFailsWithoutKillingUs) {
  host::Proc p;
  ASSERT_TRUE(host::spawn(p, "/bin/sh", {"-c", "exec 0<&-; exit 0"})) << p.last_error();
  // Waiting first makes sure that the read end of the pipe is gone, so the next write hits EPIPE
  // and not a pipe with room left. If SIGPIPE were not ignored, that write would end the test
  // program itself.
  EXPECT_EQ(host::wait_exit(p, 5000), 0);
  EXPECT_FALSE(host::send_line(p, R"({"cmd":"quit"})"));
  EXPECT_NE(p.last_error().find("pipe"), std::string::npos) << p.last_error();  // "Broken pipe"
}

TEST(Process, BigWriteToAChildThatEchoesDoesNotDeadlock) {
  // cat fills its stdout while we still write its stdin; the sender must drain it.
  host::Proc p;
  ASSERT_TRUE(host::spawn(p, "cat", {})) << p.last_error();
  // 1 << 20 is 1,048,576 bytes, more than a pipe holds by default, so the send has to go through
  // pump() many times.
  const std::string big(1 << 20, 'z');
  ASSERT_TRUE(host::send_raw(p, big, 20000)) << p.last_error();
  host::close_input(p);
  EXPECT_EQ(host::wait_exit(p, 10000), 0);
  // Nothing has called take(), so every echoed byte is still buffered in the Proc.
  EXPECT_EQ(p.unread().size(), big.size());
}

TEST(Process, StalledOutputBlocksAWritingChild) {
  // With stall_output the helpers leave stdout alone, so back-pressure builds up.
  host::Proc p;
  ASSERT_TRUE(host::spawn(p, "cat", {})) << p.last_error();
  p.set_stall_output(true);
  // 4 << 20 is 4,194,304 bytes, more than both pipes and cat's own buffer take by default. Once
  // cat blocks on its stdout it stops reading stdin, and the send runs out its 500 ms.
  EXPECT_FALSE(host::send_raw(p, std::string(4 << 20, 'z'), 500));
  EXPECT_NE(p.last_error().find("timeout"), std::string::npos) << p.last_error();
  EXPECT_TRUE(p.unread().empty());
}

TEST(Process, ClosingOurOutputEndGivesTheChildSigpipe) {
  // The child must not inherit our ignored SIGPIPE: `yes` dies of it.
  host::Proc p;
  ASSERT_TRUE(host::spawn(p, "yes", {})) << p.last_error();
  host::Frame f;
  EXPECT_EQ(host::read_frame(p, f, 5000), host::Read::fault);  // "y\n" is no frame
  host::close_output(p);
  // An ignored SIGPIPE survives exec, and `yes` would then see a write error and exit with a code
  // of its own. Death by the signal shows that spawn() reset it to the default.
  EXPECT_EQ(host::wait_exit(p, 5000), 128 + SIGPIPE);
  EXPECT_EQ(host::read_frame(p, f, 0), host::Read::fault);  // the fault still sticks
}

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int want;
  };
  // $$ is the shell's own pid, so the shell itself dies of the signal: 128 + 15 = 143 for TERM and
  // 128 + 9 = 137 for KILL.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    host::Proc p;
    ASSERT_TRUE(host::spawn(p, "/bin/sh", {"-c", c.script})) << p.last_error();
    EXPECT_EQ(host::wait_exit(p, 5000), c.want);
    EXPECT_EQ(host::wait_exit(p, 0), c.want);  // cached once reaped
  }
}

TEST(Process, SignalReachesTheChild) {
  host::Proc p;
  // A shell runs its trap only after the foreground command returns, so the short sleep keeps the
  // reaction quick. A signal sent before the trap exists would end the shell with 143 instead of
  // 5.
  ASSERT_TRUE(host::spawn(p, "/bin/sh", {"-c", "trap 'echo got-term >&2; exit 5' TERM; while :; do sleep 0.01; done"}))
      << p.last_error();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the shell install its trap
  EXPECT_TRUE(host::send_signal(p, SIGTERM));
  EXPECT_EQ(host::wait_exit(p, 5000), 5);
  EXPECT_EQ(p.err_text(), "got-term\n");
  // wait_exit() has reaped the child, so nothing is signalled and the call reports failure.
  EXPECT_FALSE(host::send_signal(p, SIGTERM));
}

TEST(Process, WaitExitTimesOutThenFinishKills) {
  host::Proc p;
  ASSERT_TRUE(host::spawn(p, "sleep", {"30"})) << p.last_error();
  const pid_t pid = p.pid();
  auto t0 = Clock::now();
  EXPECT_EQ(host::wait_exit(p, 200), std::nullopt);
  auto waited = Clock::now() - t0;
  // The lower bound shows that the wait lasted its 200 ms, less 10 ms of slack; the upper one that
  // it did not wait for the 30 second sleep.
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_LT(waited, std::chrono::seconds(2));
  t0 = Clock::now();
  // The default grace is 0, so this goes to the kill without waiting for the child to quit.
  host::finish(p);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(p.exit_code(), 128 + SIGKILL);
  EXPECT_FALSE(p.stdin_open());
  EXPECT_FALSE(p.stdout_open());
  EXPECT_FALSE(p.stderr_open());
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
}

TEST(Process, FinishGivesGraceToAChildThatQuitsOnEof) {
  host::Proc p;
  ASSERT_TRUE(host::spawn(p, "/bin/sh", {"-c", "cat >/dev/null; exit 4"})) << p.last_error();
  // The grace is an upper bound: finish() closes stdin, cat ends, and the wait returns as soon as
  // the shell exits. Code 4, not 137, shows that no kill was needed.
  host::finish(p, 5000);
  EXPECT_EQ(p.exit_code(), 4);
}

TEST(Process, DestructorReapsTheChild) {
  pid_t pid = -1;
  {
    host::Proc p;
    ASSERT_TRUE(host::spawn(p, "sleep", {"30"})) << p.last_error();
    pid = p.pid();
  }
  errno = 0;
  // waitpid would return 0 for a child still running and its pid for a zombie; -1 with ECHILD
  // means it has been fully reaped.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

bool process_gone(pid_t pid) {
  // Gone, or a zombie waiting for init: either way no longer running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // Without a stat file, signal 0 probes for the process and delivers nothing.
  if (!stat) return ::kill(pid, 0) != 0;
  std::string line;
  std::getline(stat, line);
  // The line reads like "123 (sleep) Z 1", and the name may itself hold spaces or parentheses, so
  // the last ')' is the one to search for. Here it is at index 10 and the state letter at 12. An
  // empty line gives false, and the caller's loop tries again.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Process, FinishKillsTheWholeProcessGroup) {
  host::Proc p;
  // The background sleep stays in the shell's process group, as job control is off in a script.
  // Its pid comes back through stderr.
  ASSERT_TRUE(host::spawn(p, "/bin/sh", {"-c", "sleep 30 & echo $! >&2; wait"})) << p.last_error();
  auto deadline = Clock::now() + std::chrono::seconds(5);
  // Waits for the newline, because a partial read could cut the number short and yield another
  // process's pid.
  while (p.err_text().find('\n') == std::string::npos && Clock::now() < deadline) {
    host::drain_stderr(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const pid_t grandchild = std::stoi(p.err_text());
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(process_gone(grandchild));
  host::finish(p);
  bool gone = false;
  // The grandchild is not ours to wait for and its death is not immediate after the signal, so it
  // is polled for up to 200 × 10 ms = 2 s.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = process_gone(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(Process, MoveTransfersOwnership) {
  host::Proc a;
  ASSERT_TRUE(host::spawn(a, "/bin/sh", {"-c", "cat >&2"})) << a.last_error();
  // The moved-from Proc must hold neither pid nor descriptors: a kept pid would let its destructor
  // kill b's child, and a kept stdin would hold off end of file for cat.
  host::Proc b(std::move(a));
  EXPECT_EQ(a.pid(), -1);
  EXPECT_FALSE(a.stdin_open());
  EXPECT_TRUE(host::send_line(b, "moved"));
  host::close_input(b);
  EXPECT_EQ(host::wait_exit(b, 5000), 0);
  EXPECT_EQ(b.err_text(), "moved\n");
}

TEST(Process, MoveAssignmentEndsTheChildItReplaces) {
  host::Proc a, b;
  ASSERT_TRUE(host::spawn(a, "sleep", {"30"})) << a.last_error();
  ASSERT_TRUE(host::spawn(b, "/bin/sh", {"-c", "cat >&2"})) << b.last_error();
  const pid_t replaced = a.pid();
  // Child's move assignment kills and reaps the sleep before taking the new pid, so the check
  // below needs no wait.
  a = std::move(b);
  errno = 0;
  EXPECT_EQ(::waitpid(replaced, nullptr, WNOHANG), -1);  // killed and reaped already
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(b.pid(), -1);
  EXPECT_TRUE(host::send_line(a, "moved"));
  host::close_input(a);
  EXPECT_EQ(host::wait_exit(a, 5000), 0);
  EXPECT_EQ(a.err_text(), "moved\n");
}

TEST(Process, StderrIsCapturedWhileReadingFrames) {
  host::Proc p;
  // The stderr line is written before the frame, so it is often there while stdout is still being
  // read. It must end up in err_text() and not disturb the frames.
  const std::string script = "echo oops >&2; " + printf_cmd(status(R"({"ev":"hello"})")) + "exit 0";
  ASSERT_TRUE(host::spawn(p, "/bin/sh", {"-c", script})) << p.last_error();
  std::vector<host::Frame> frames;
  std::string fault;
  ASSERT_TRUE(host::read_to_eof(p, frames, 5000, &fault)) << fault;
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(host::wait_exit(p, 5000), 0);
  EXPECT_EQ(p.err_text(), "oops\n");
}

TEST(Run, ExitCodeAndBothOutputsWithStdinClosed) {
  struct Case {
    const char* script;
    std::vector<std::string> env;
    std::optional<int> code;
    std::string out, err;
  };
  // The shell's printf turns \000 into a real zero byte, so the expected text needs the s suffix
  // to keep its 3 bytes. In the second case cat returns at once because run() closes stdin. The
  // third writes 300,000 bytes, which a default pipe cannot hold, and then ends with 128 + 15 =
  // 143.
  const Case cases[] = {
      {"printf 'a\\000b'; printf err >&2; exit 3", {}, 3, "a\0b"s, "err"},
      {"cat; echo \"eof $RUN_TEST\"", {"RUN_TEST=seen"}, 0, "eof seen\n", ""},
      // More than a pipe holds: read while the program runs.
      {"head -c 300000 /dev/zero; kill -TERM $$", {}, 128 + SIGTERM, std::string(300000, '\0'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    host::RunResult r = host::run("/bin/sh", {"-c", c.script}, c.env, 5000);
    EXPECT_EQ(r.code, c.code) << r.why;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Run, AProgramThatOverrunsIsKilledAndOneThatCannotStartSaysWhy) {
  auto t0 = Clock::now();
  // The sleep may be a separate process that also holds the output pipes; killing the whole group
  // ends it too.
  host::RunResult late = host::run("/bin/sh", {"-c", "echo started; sleep 30"}, {}, 300);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(late.code, std::nullopt);
  EXPECT_NE(late.why.find("did not finish in 300 ms"), std::string::npos) << late.why;
  // Output from before the kill is kept, so a caller can see how far the program got.
  EXPECT_EQ(late.out, "started\n");

  host::RunResult missing = host::run("/nonexistent/pemble-nothing", {});
  // The code is empty here just as after a timeout; only `why` tells the two apart.
  EXPECT_EQ(missing.code, std::nullopt);
  EXPECT_FALSE(missing.why.empty());
}

}  // namespace
