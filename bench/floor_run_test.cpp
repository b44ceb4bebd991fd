// The floor clients' shared running: the argument they accept, and a wait
// that a stop signal ends and that a time limit ends without one.
#include "floor_run.h"

#include <signal.h>
#include <time.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct ArgsCase {
  const char* name;
  std::vector<const char*> args;  // after the program's name
  bool ok;
  double seconds;  // when ok
};

// Shown by its name where a test reports its parameter.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class FloorArgs : public testing::TestWithParam<ArgsCase> {};

TEST_P(FloorArgs, AcceptsOnlyNothingOrOnePositiveNumberOfSeconds) {
  const ArgsCase& c = GetParam();
  std::vector<char*> argv{const_cast<char*>("floor")};
  for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
  double seconds = 12345;
  ASSERT_EQ(floor_parse_seconds(static_cast<int>(argv.size()), argv.data(), seconds), c.ok);
  if (c.ok) {
    EXPECT_EQ(seconds, c.seconds);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Floor, FloorArgs,
    testing::Values(ArgsCase{"none_runs_until_stopped", {}, true, -1}, ArgsCase{"whole_seconds", {"60"}, true, 60},
                    ArgsCase{"a_fraction", {"0.25"}, true, 0.25}, ArgsCase{"zero", {"0"}, false, 0},
                    ArgsCase{"negative", {"-1"}, false, 0}, ArgsCase{"trailing_text", {"5s"}, false, 0},
                    ArgsCase{"empty", {""}, false, 0}, ArgsCase{"not_a_number", {"nan"}, false, 0},
                    ArgsCase{"two_arguments", {"5", "6"}, false, 0}),
    [](const testing::TestParamInfo<ArgsCase>& param) { return std::string(param.param.name); });

// The stop signals are blocked, so a signal raised before the wait stays
// pending (rather than ending the test) until the wait takes it.
TEST(FloorWait, EndsAtAPendingStopSignalWithoutALimit) {
  floor_block_stop_signals();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ASSERT_EQ(raise(sig), 0);
    floor_wait(-1);  // would never return if sig were not one it takes
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, sig)) << sig;
  }
}

double monotonic_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// It waits out its limit (however late it returns on a busy machine) rather
// than returning at once or waiting for a signal that never comes.
TEST(FloorWait, EndsAtItsLimitWithNoSignal) {
  floor_block_stop_signals();
  const double start = monotonic_s();
  floor_wait(0.05);
  EXPECT_GE(monotonic_s() - start, 0.05);
}

}  // namespace
