// The stall watch (capture/stall_watch.cpp) under each backend's policy: a
// device silent past its allowance is lost, time asleep is no silence, the
// writer's wait never runs past the watch's next look, the awake clock it
// reads, and one loss told once however it is noticed.
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "capture/callbacks.h"
#include "capture/dev_lock.h"
#include "capture/session.h"
#include "capture/stall_watch.h"
#include "platform/audio_backend.h"
#include "platform/awake_clock.h"
#include "platform/clock.h"
#include "unit_support.h"

namespace {

using namespace unit;

// ---- Stall watch, under each backend's policy ---------------------------------------------

// The writer's look at the device at awake time `at` (ms after the open), after
// the capture callback has run `beats` more times since the previous look and
// the machine has slept `asleep` ms (which the writer's own clock counts).
struct Look {
  double at;
  uint32_t beats;
  double asleep = 0;
};
struct Stall {
  const char* name;
  std::vector<Look> looks;
  bool lost_pulse;      // under PulseAudio's policy
  bool lost_coreaudio;  // under Core Audio's
};
void PrintTo(const Stall& c, std::ostream* os) { *os << c.name; }

using StallUnder = std::tuple<const BackendPolicy*, Stall>;

class StallWatch : public CaptureTest, public ::testing::WithParamInterface<StallUnder> {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    policy_ = std::make_unique<PolicyInForce>(std::get<0>(GetParam()));
    std::lock_guard lock(dev_lock);
    dev_open_set(true);  // the watch only ever declares an open device lost
    stall_watch_start();
  }
  void TearDown() override {
    {
      std::lock_guard lock(dev_lock);
      stall_watch_stop();
      dev_open_set(false);
    }
    policy_.reset();
    CaptureTest::TearDown();
  }

 private:
  std::unique_ptr<PolicyInForce> policy_;
};

TEST_P(StallWatch, SilenceIsALossOnlyPastItsAllowance) {
  const auto& [policy, c] = GetParam();
  const bool lost_after = policy == &k_coreaudio_policy ? c.lost_coreaudio : c.lost_pulse;
  const double t0 = 1e6;
  double asleep = 0;
  EXPECT_GT(stall_watch_wait_ms(), 0) << "the writer must look again while a device is open";
  for (const Look& look : c.looks) {
    asleep += look.asleep;
    callbacks_add_beats(look.beats);
    awake_now.store(t0 + look.at);
    session_stall_look(t0 + look.at + asleep);  // the writer's clock runs on through a sleep
  }
  EXPECT_EQ(callbacks_lost(), lost_after ? 1 : 0);
  EXPECT_EQ(callbacks_streaming(), 0) << "never set by the watch";
  std::vector<std::string> want;
  if (lost_after) want.push_back(R"({"ev":"stopped"})");
  EXPECT_EQ(take_events(), want);
}

constexpr double k_hour = 3600e3;

INSTANTIATE_TEST_SUITE_P(
    Watch, StallWatch,
    ::testing::Combine(
        ::testing::ValuesIn(k_policies),
        ::testing::Values(
            // A source that starts late: its first call within 2 s is no loss.
            Stall{"late_first_callback", {{0, 0}, {1000, 0}, {1999, 0}, {1999.5, 1}, {2500, 0}, {2999, 0}}, false,
                  false},
            // Core Audio allows a Bluetooth headset its profile switch.
            Stall{"no_first_callback_for_two_seconds", {{0, 0}, {1000, 0}, {2000, 0}}, true, false},
            Stall{"no_first_callback_for_six_seconds", {{0, 0}, {2000, 0}, {5999, 0}, {6000, 0}}, true, true},
            Stall{"first_callback_after_a_profile_switch",
                  {{0, 0}, {1000, 0}, {5999, 0}, {5999.5, 1}, {6250, 25}, {6500, 25}},
                  true, false},
            Stall{"steady_callbacks", {{0, 1}, {250, 25}, {500, 25}, {750, 25}, {1000, 25}, {3000, 200}, {3900, 90}},
                  false, false},
            // Core Audio's allowance between callbacks covers a reroute that rebuilds the stream.
            Stall{"quiet_for_a_second_after_streaming", {{0, 0}, {10, 1}, {500, 50}, {1499, 0}, {1500, 0}}, true,
                  false},
            Stall{"almost_a_second_quiet", {{0, 0}, {10, 1}, {500, 50}, {1499, 0}}, false, false},
            Stall{"almost_six_seconds_quiet", {{0, 0}, {10, 1}, {500, 50}, {6499, 0}}, true, false},
            Stall{"quiet_for_six_seconds_after_streaming", {{0, 0}, {10, 1}, {500, 50}, {6499, 0}, {6500, 0}}, true,
                  true},
            // Time asleep is no silence: the watch counts awake time only.
            Stall{"an_hour_asleep_while_streaming", {{0, 0}, {10, 1}, {500, 50}, {750, 0, k_hour}, {1000, 0}}, false,
                  false},
            Stall{"an_hour_asleep_before_the_first_callback", {{0, 0}, {1000, 0, k_hour}, {1500, 1}, {1750, 25}},
                  false, false},
            // ...but the awake silence on either side of a sleep adds up.
            Stall{"quiet_awake_on_both_sides_of_a_sleep", {{0, 0}, {10, 1}, {500, 50}, {900, 0, k_hour}, {6500, 0}},
                  true, true})),
    policy_case_name);

// While a device is open the writer never sleeps past the watch's next look,
// warm window or not: on macOS its wait does not count time asleep, and a warm
// window that ran out during a sleep must close as soon as the writer looks
// after the wake, not after the rest of the window.
TEST_F(CaptureTest, AWarmWindowThatRanOutAsleepIsDueAtTheFirstLookAfterTheWake) {
  for (const BackendPolicy* policy : k_policies) {
    SCOPED_TRACE(policy->backend);
    PolicyInForce in_force(policy);
    const double now = now_ms();
    {
      std::lock_guard lock(dev_lock);
      dev_open_set(true);
      stall_watch_start();
    }
    hold_deadline_set(static_cast<int64_t>(now + k_hour));
    double wait = session_wait_ms(now);
    EXPECT_GE(wait, 0);
    EXPECT_EQ(wait, stall_watch_wait_ms()) << "the poll bounds the wait";
    EXPECT_LT(wait, 1000);
    EXPECT_FALSE(session_due(now + 1000));
    EXPECT_TRUE(session_due(now + k_hour + 1)) << "woken after the hour ran out asleep";
    {
      std::lock_guard lock(dev_lock);
      stall_watch_stop();
      dev_open_set(false);
    }
    hold_deadline_set(0);
    EXPECT_EQ(session_wait_ms(now), -1) << "nothing open, nothing to wait for";
  }
}

// The platform's awake clock on this build. On Linux it is the program's own
// clock, which already leaves out time suspended; on macOS it is another clock.
TEST(AwakeClock, AdvancesWithTheProgramsClockWhileAwake) {
  double a0 = awake_ms();
  double p0 = now_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double a1 = awake_ms();
  double p1 = now_ms();
  EXPECT_GE(a1 - a0, 20);
  EXPECT_GE(p1 - p0, a1 - a0 - 1) << "no clock of ours runs ahead of the program's while awake";
  EXPECT_GE(stall_watch_now_ms(), a1) << "the watch reads the awake clock when no test clock is in force";
}

// One loss is one "stopped", whether the watch or the library notices it first,
// and however often either notices it again.
TEST_F(CaptureTest, OneLossGivesOneStoppedHoweverItIsNoticed) {
  ma_device_notification stop{};
  stop.type = ma_device_notification_type_stopped;
  for (const BackendPolicy* policy : k_policies) {
    PolicyInForce in_force(policy);
    for (bool watch_first : {true, false}) {
      SCOPED_TRACE(std::string(policy->backend) + (watch_first ? ": watch first" : ": notification first"));
      callbacks_set_lost(0);
      {
        std::lock_guard lock(dev_lock);
        dev_open_set(true);
        stall_watch_start();
      }
      awake_now.store(0);
      session_stall_look(0);
      if (!watch_first) on_note(&stop);
      awake_now.store(policy->first_stall_ms + 1);  // silent since the open
      session_stall_look(policy->first_stall_ms + 1);
      if (watch_first) {
        EXPECT_EQ(callbacks_lost(), 1) << "the watch noticed it";
      }
      on_note(&stop);
      {
        std::lock_guard lock(dev_lock);
        note_loss();
        stall_watch_stop();
        dev_open_set(false);
      }
      EXPECT_EQ(callbacks_lost(), 1);
      EXPECT_EQ(take_events(), std::vector<std::string>{R"({"ev":"stopped"})"});
    }
  }
}

}  // namespace
