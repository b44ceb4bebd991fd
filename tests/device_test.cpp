// The one capture device (capture/device.cpp) on a stand-in backend: its
// teardown stops it before the uninit only where the backend needs that, and
// its configuration asks the server to keep enough audio; and the backends'
// policies that decide both.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/callbacks.h"
#include "capture/context.h"
#include "capture/dev_lock.h"
#include "capture/device.h"
#include "capture/session.h"
#include "capture/stall_watch.h"
#include "platform/audio_backend.h"
#include "unit_support.h"

namespace {

using namespace unit;

// ---- Teardown: a stop before uninit only where the backend needs one ------------------------

// A stand-in backend behind the session's real device calls: it records what
// it is asked to do, in order, and asks nothing of a server. Its stop returns
// at once; Core Audio's may never return, which is why it must not be called.
std::vector<std::string> g_backend_calls;
ma_device_descriptor g_asked_capture;  // what the last init asked of the backend

ma_result standin_device_init(ma_device*, const ma_device_config*, ma_device_descriptor*,
                              ma_device_descriptor* capture) {
  g_asked_capture = *capture;
  capture->format = ma_format_f32;
  capture->channels = 1;
  capture->sampleRate = 16000;
  capture->periodSizeInFrames = 160;
  capture->periodCount = 2;
  g_backend_calls.emplace_back("init");
  return MA_SUCCESS;
}

ma_result standin_record(const char* what) {
  g_backend_calls.emplace_back(what);
  return MA_SUCCESS;
}

ma_result standin_context_init(ma_context*, const ma_context_config*, ma_backend_callbacks* cb) {
  cb->onContextUninit = [](ma_context*) { return MA_SUCCESS; };
  cb->onDeviceInit = standin_device_init;
  cb->onDeviceStart = [](ma_device*) { return standin_record("start"); };
  cb->onDeviceStop = [](ma_device*) { return standin_record("stop"); };
  cb->onDeviceUninit = [](ma_device*) { return standin_record("uninit"); };
  return MA_SUCCESS;
}

class Teardown : public CaptureTest, public ::testing::WithParamInterface<const BackendPolicy*> {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    policy_ = std::make_unique<PolicyInForce>(GetParam());
    ma_context_config config = ma_context_config_init();
    config.custom.onContextInit = standin_context_init;
    {
      std::lock_guard lock(dev_lock);
      ASSERT_EQ(context_init_for_tests(ma_backend_custom, config), MA_SUCCESS);
    }
    context_made_ = true;
    g_backend_calls.clear();
  }
  void TearDown() override {
    if (context_made_) {
      std::lock_guard lock(dev_lock);
      context_uninit_for_tests();
    }
    policy_.reset();
    CaptureTest::TearDown();
  }

  // Starts the device on the stand-in backend, as an open does.
  void start_device() {
    std::lock_guard lock(dev_lock);
    ASSERT_EQ(device_start(nullptr), MA_SUCCESS);
  }

  // What the backend must see of a teardown under the policy in force.
  std::vector<std::string> expected_calls() const {
    if (GetParam()->stop_before_uninit) return {"init", "start", "stop", "uninit"};
    return {"init", "start", "uninit"};
  }

 private:
  std::unique_ptr<PolicyInForce> policy_;
  bool context_made_ = false;
};

TEST_P(Teardown, CloseStopsBeforeUninitOnlyWhereTheBackendNeedsIt) {
  ASSERT_NO_FATAL_FAILURE(start_device());
  {
    std::lock_guard lock(dev_lock);
    dev_open_set(true);
    stall_watch_start();
  }
  EXPECT_TRUE(session_close("closed"));
  {
    std::lock_guard lock(dev_lock);
    EXPECT_FALSE(dev_is_open());
  }
  EXPECT_EQ(g_backend_calls, expected_calls());
  EXPECT_EQ(callbacks_stopping(), 0);
  EXPECT_EQ(callbacks_lost(), 0) << "a close is never a loss";
  EXPECT_EQ(take_events(), std::vector<std::string>{R"({"ev":"closed","why":"closed"})"});
}

TEST_P(Teardown, TeardownAloneStopsBeforeUninitOnlyWhereTheBackendNeedsIt) {
  ASSERT_NO_FATAL_FAILURE(start_device());
  {
    std::lock_guard lock(dev_lock);
    device_teardown();
  }
  EXPECT_EQ(g_backend_calls, expected_calls());
  EXPECT_EQ(callbacks_stopping(), 0);
  EXPECT_EQ(take_events(), std::vector<std::string>{}) << "a teardown alone is silent";
}

// The backend is asked for 10 ms periods, and for enough of them that the
// server keeps the audio for longer than the stall watch waits: with the
// library's default of three, a server held up for 30 ms drops audio.
TEST_P(Teardown, OpenAsksTheServerToKeepMoreThanTheStallWatchWaits) {
  ASSERT_NO_FATAL_FAILURE(start_device());
  EXPECT_EQ(g_asked_capture.periodSizeInMilliseconds, 10u);
  EXPECT_EQ(g_asked_capture.periodCount * g_asked_capture.periodSizeInMilliseconds,
            static_cast<ma_uint32>(k_server_buffer_ms));
  EXPECT_GT(k_server_buffer_ms, k_pulse_policy.stall_ms);
  std::lock_guard lock(dev_lock);
  device_teardown();
}

// The policies themselves: PulseAudio's uninit needs the stop, Core Audio's
// must not have it; Core Audio allows a Bluetooth profile switch.
TEST(BackendPolicy, EachBackendHasItsOwnAndTheBuildPutsItsPlatformsInForce) {
  EXPECT_TRUE(k_pulse_policy.stop_before_uninit);
  EXPECT_FALSE(k_coreaudio_policy.stop_before_uninit);
  EXPECT_GE(k_coreaudio_policy.first_stall_ms, 5000) << "several seconds for a profile switch";
  EXPECT_GE(k_coreaudio_policy.stall_ms, k_coreaudio_policy.first_stall_ms) << "a reroute may switch a profile too";
  EXPECT_LT(k_pulse_policy.stall_ms, k_pulse_policy.first_stall_ms);
  EXPECT_STREQ(backend_policy().backend, ma_get_backend_name(platform_backend()));
  EXPECT_EQ(&backend_policy(), &platform_policy()) << "no test policy left in force";
  {
    PolicyInForce in_force(&k_coreaudio_policy);
    EXPECT_EQ(&backend_policy(), &k_coreaudio_policy);
  }
  EXPECT_EQ(&backend_policy(), &platform_policy());
}

INSTANTIATE_TEST_SUITE_P(Policies, Teardown, ::testing::ValuesIn(k_policies), policy_case_name);

}  // namespace
