// Where the stream runs: the default input followed by the program itself
// (Core Audio's policy) or by the server (PulseAudio's), a reroute whose new
// device fails, and a device reported gone. A stand-in backend behind the real
// context lists two microphones, says which is the default, records every
// device call and fails the init of a device on demand.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/callbacks.h"
#include "capture/context.h"
#include "capture/dev_lock.h"
#include "capture/device.h"
#include "capture/open.h"
#include "capture/route.h"
#include "capture/session.h"
#include "output/output.h"
#include "platform/audio_backend.h"
#include "platform/clock.h"
#include "unit_support.h"

namespace {

using namespace unit;

struct StandinMic {
  const char* id;
  const char* name;
};
constexpr StandinMic k_mics[] = {{"mic_a", "Mic A"}, {"mic_b", "Mic B"}};

std::vector<std::string> g_calls;   // what the backend was asked, in order
int g_default = 0;                  // index of the default input; -1: none
std::string g_fail_init;            // the id whose init fails
std::string g_start_on;             // where a start tells the stream runs, as a server's move would; empty: nothing
int g_info_asks = 0;                // device infos asked for

ma_device_id id_of(const char* text) {
  ma_device_id id;
  memset(&id, 0, sizeof id);
  memcpy(&id, text, strlen(text));  // as the open puts a host's id
  return id;
}

const StandinMic* mic_of(const ma_device_id* id) {
  if (!id) return g_default >= 0 ? &k_mics[g_default] : nullptr;
  for (const StandinMic& m : k_mics)
    if (strcmp(reinterpret_cast<const char*>(id), m.id) == 0) return &m;
  return nullptr;
}

void fill_info(const StandinMic& m, ma_device_info* info) {
  *info = ma_device_info{};
  info->id = id_of(m.id);
  snprintf(info->name, sizeof info->name, "%s", m.name);
  info->isDefault = &m == &k_mics[g_default >= 0 ? g_default : 0] && g_default >= 0;
}

ma_result standin_enumerate(ma_context* context, ma_enum_devices_callback_proc callback, void* user) {
  for (const StandinMic& m : k_mics) {
    ma_device_info info;
    fill_info(m, &info);
    if (!callback(context, ma_device_type_capture, &info, user)) break;
  }
  return MA_SUCCESS;
}

ma_result standin_device_info(ma_context*, ma_device_type, const ma_device_id* id, ma_device_info* info) {
  ++g_info_asks;
  const StandinMic* m = mic_of(id);
  if (!m) return MA_NO_DEVICE;
  fill_info(*m, info);
  return MA_SUCCESS;
}

ma_result standin_device_init(ma_device*, const ma_device_config* config, ma_device_descriptor*,
                              ma_device_descriptor* capture) {
  const ma_device_id* id = config->capture.pDeviceID;
  std::string which = id ? reinterpret_cast<const char*>(id) : "(the library's default)";
  if (which == g_fail_init) {
    g_calls.push_back("init " + which + " failed");
    return MA_ERROR;
  }
  g_calls.push_back("init " + which);
  capture->format = ma_format_f32;
  capture->channels = 1;
  capture->sampleRate = 16000;
  capture->periodSizeInFrames = 160;
  capture->periodCount = 2;
  return MA_SUCCESS;
}

ma_result standin_record(const char* what) {
  g_calls.emplace_back(what);
  return MA_SUCCESS;
}

ma_result standin_context_init(ma_context*, const ma_context_config*, ma_backend_callbacks* cb) {
  cb->onContextUninit = [](ma_context*) { return MA_SUCCESS; };
  cb->onContextEnumerateDevices = standin_enumerate;
  cb->onContextGetDeviceInfo = standin_device_info;
  cb->onDeviceInit = standin_device_init;
  cb->onDeviceStart = [](ma_device*) {
    // A server that puts a new stream where it remembers the user wanted it
    // says so by a move, on the device's thread, once the stream runs.
    if (!g_start_on.empty()) note_moved_to(id_of(g_start_on.c_str()));
    return standin_record("start");
  };
  cb->onDeviceStop = [](ma_device*) { return standin_record("stop"); };
  cb->onDeviceUninit = [](ma_device*) { return standin_record("uninit"); };
  return MA_SUCCESS;
}

// The program's context is the stand-in for the test's length.
class Route : public ::testing::TestWithParam<const BackendPolicy*> {
 protected:
  void SetUp() override {
    reset_process_state();
    policy_ = std::make_unique<PolicyInForce>(GetParam());
    g_calls.clear();
    g_default = 0;
    g_fail_init.clear();
    g_start_on.clear();
    ma_context_config config = ma_context_config_init();
    config.custom.onContextInit = standin_context_init;
    std::lock_guard lock(dev_lock);
    ASSERT_EQ(context_init_for_tests(ma_backend_custom, config), MA_SUCCESS);
    made_ = true;
  }
  void TearDown() override {
    session_close("closed");
    take_events();
    if (made_) {
      std::lock_guard lock(dev_lock);
      context_uninit_for_tests();
    }
    policy_.reset();
    set_frame_output(-1, discard_write);
  }

  bool follows() const { return GetParam()->follows_default_itself; }
  std::string stop() const { return GetParam()->stop_before_uninit ? "stop," : ""; }

  // The open's default step, as the request handler takes it.
  void open_default() {
    std::lock_guard lock(dev_lock);
    ma_device_id id;
    bool avoided = false;
    ASSERT_EQ(device_start_default(id, false, avoided), MA_SUCCESS);
    session_opened("\n", Opened{id, true});
  }
  // A warm open of the default, as the request handler makes it.
  void reopen_warm() {
    OpenReply reply;
    session_open(OpenAsk{}, reply);
    ASSERT_EQ(reply.outcome, OpenReply::opened);
    EXPECT_STREQ(reply.how, "warm");
  }
  void open_by_id(const char* text) {
    std::lock_guard lock(dev_lock);
    ma_device_id id = id_of(text);
    ASSERT_EQ(device_start(&id), MA_SUCCESS);
    session_opened(text, Opened{id, false});
  }

  std::string calls() const {
    std::string out;
    for (const std::string& c : g_calls) out += (out.empty() ? "" : ",") + c;
    return out;
  }
  std::string name() {
    std::lock_guard lock(dev_lock);
    return dev_shown_name();
  }
  bool is_open() {
    std::lock_guard lock(dev_lock);
    return dev_is_open();
  }
  // The route check at a time of the test's choosing, then the session's
  // check as the writer runs it.
  void route_check_at(double now) {
    std::lock_guard lock(dev_lock);
    session_reroute(now);
  }

 private:
  std::unique_ptr<PolicyInForce> policy_;
  bool made_ = false;
};

// Where the program follows the default itself (Core Audio); where the server
// does (PulseAudio), its moves are covered end to end.
class FollowedRoute : public Route {};

TEST_P(Route, TheDefaultIsOpenedByItsIdOnlyWhereTheProgramFollowsIt) {
  ASSERT_NO_FATAL_FAILURE(open_default());
  // The library follows the default itself only for a device opened with no
  // id; where its following frees twice (Core Audio) it must never get one.
  EXPECT_EQ(calls(), follows() ? "init mic_a,start" : "init (the library's default),start");
  EXPECT_EQ(name(), "Mic A");
}

TEST_P(Route, ADefaultChangeMovesADeviceOpenedAsTheDefault) {
  ASSERT_NO_FATAL_FAILURE(open_default());
  callbacks_set_streaming(1);
  g_default = 1;
  on_default_input_changed();
  EXPECT_TRUE(session_due(now_ms()));
  session_check();
  if (follows()) {
    EXPECT_EQ(calls(), "init mic_a,start," + stop() + "uninit,init mic_b,start");
    EXPECT_EQ(take_events(), std::vector<std::string>{R"({"ev":"device-changed"})"});
    EXPECT_EQ(name(), "Mic B") << "the warm open names the device heard";
    EXPECT_EQ(callbacks_streaming(), 1) << "the generation goes on";
  } else {
    // The server moves the stream itself and the library says so.
    EXPECT_EQ(calls(), "init (the library's default),start");
    EXPECT_EQ(take_events(), std::vector<std::string>{});
  }
  EXPECT_TRUE(is_open());
  EXPECT_FALSE(session_due(now_ms())) << "the change was taken";
}

TEST_P(Route, ADefaultChangeLeavesADeviceOpenedByIdAlone) {
  ASSERT_NO_FATAL_FAILURE(open_by_id("mic_a"));
  g_default = 1;
  on_default_input_changed();
  session_check();
  EXPECT_EQ(calls(), "init mic_a,start");
  EXPECT_EQ(take_events(), std::vector<std::string>{});
  EXPECT_EQ(name(), "Mic A");
}

TEST_P(Route, AChangeToTheSameDefaultIsNoReroute) {
  ASSERT_NO_FATAL_FAILURE(open_default());
  on_default_input_changed();
  session_check();
  EXPECT_EQ(take_events(), std::vector<std::string>{});
  EXPECT_EQ(g_calls.size(), 2u) << calls();
}

// A device is named as what is heard: where the server put or moved the stream
// since it was opened, unless that is the device asked for, and only once the
// name can be looked up; what was known of an earlier device is forgotten.
TEST_P(Route, AnOpenNamesTheDeviceTheStreamRunsOn) {
  struct Case {
    const char* why;
    const char* by_id;     // null: the default
    const char* start_on;  // where the stream runs once started; empty: where asked
    const char* name;
    int lookups;           // device infos asked for after the library named the device
  };
  const Case cases[] = {
      {"the default, put elsewhere", nullptr, "mic_b", "Mic B", 1},
      {"the default, where asked", nullptr, "", "Mic A", 0},
      {"by id, where asked", "mic_a", "mic_a", "Mic A", 0},
      {"by id, moved at once", "mic_a", "mic_b", "Mic B", 1},
      {"put on a device the server cannot name", nullptr, "mic_gone", "Mic A", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    g_start_on = c.start_on;
    int before = 0;
    {
      std::lock_guard lock(dev_lock);
      ma_device_id id = c.by_id ? id_of(c.by_id) : ma_device_id{};
      bool avoided = false;
      ASSERT_EQ(c.by_id ? device_start(&id) : device_start_default(id, false, avoided), MA_SUCCESS);
      before = g_info_asks;
      session_opened(c.by_id ? c.by_id : "\n", Opened{id, !c.by_id});
    }
    EXPECT_EQ(name(), c.name);
    EXPECT_EQ(g_info_asks - before, c.lookups);
    EXPECT_TRUE(session_close("closed"));
    take_events();
  }

  // A move noted for one device says nothing of the next.
  g_start_on.clear();
  ASSERT_NO_FATAL_FAILURE(open_default());
  note_moved_to(id_of("mic_b"));
  EXPECT_TRUE(session_close("closed"));
  ASSERT_NO_FATAL_FAILURE(open_default());
  EXPECT_EQ(name(), "Mic A");
  // A move while it runs names it at the next warm open.
  note_moved_to(id_of("mic_b"));
  EXPECT_EQ(name(), "Mic A") << "not before it is opened again";
  ASSERT_NO_FATAL_FAILURE(reopen_warm());
  EXPECT_EQ(name(), "Mic B");
}

// The fault the design keeps away: the new device cannot be made. The old one
// was torn down once, and only once; the host hears "stopped", then "closed",
// and the next open works.
TEST_P(FollowedRoute, ARerouteWhoseNewDeviceFailsIsALossAndTheNextOpenWorks) {
  ASSERT_NO_FATAL_FAILURE(open_default());
  callbacks_set_streaming(1);
  g_default = 1;
  g_fail_init = "mic_b";
  on_default_input_changed();
  session_check();
  EXPECT_EQ(calls(), "init mic_a,start," + stop() + "uninit,init mic_b failed");
  EXPECT_EQ(take_events(), (std::vector<std::string>{R"({"ev":"stopped"})", R"({"ev":"closed","why":"stopped"})"}));
  EXPECT_FALSE(is_open());
  EXPECT_EQ(callbacks_streaming(), 0);
  EXPECT_EQ(callbacks_lost(), 0) << "the loss is closed";

  // Nothing is left to free: a close has nothing to do, and the next open works.
  g_calls.clear();
  EXPECT_FALSE(session_close("closed"));
  EXPECT_EQ(calls(), "");
  g_fail_init.clear();
  ASSERT_NO_FATAL_FAILURE(open_default());
  EXPECT_EQ(calls(), "init mic_b,start");
  EXPECT_EQ(name(), "Mic B");
  EXPECT_TRUE(session_close("closed"));
  EXPECT_EQ(calls(), "init mic_b,start," + stop() + "uninit");
}

// A device the platform reports gone is a loss at once, unless it follows the
// default, when it waits a moment for the system to name another.
TEST_P(Route, AGoneDeviceOpenedByIdIsALossAtOnce) {
  ASSERT_NO_FATAL_FAILURE(open_by_id("mic_b"));
  uint32_t token = route_watched_token();
  ASSERT_NE(token, 0u);
  on_device_gone(token - 1);  // a device closed since
  session_check();
  EXPECT_EQ(take_events(), std::vector<std::string>{});
  EXPECT_TRUE(is_open());

  on_device_gone(token);
  EXPECT_TRUE(session_due(now_ms()));
  session_check();
  EXPECT_EQ(take_events(), (std::vector<std::string>{R"({"ev":"stopped"})", R"({"ev":"closed","why":"stopped"})"}));
  EXPECT_FALSE(is_open());
  EXPECT_EQ(calls(), "init mic_b,start," + stop() + "uninit");
}

TEST_P(FollowedRoute, AGoneDefaultMovesToTheNewDefaultOrIsALossAfterAMoment) {
  struct Case {
    const char* name;
    bool new_default;
  };
  for (Case c : {Case{"another default named", true}, Case{"no other default", false}}) {
    SCOPED_TRACE(c.name);
    g_default = 0;
    g_calls.clear();
    ASSERT_NO_FATAL_FAILURE(open_default());
    // The unit of an unplugged default stops before the HAL names the new one.
    ma_device_notification note{};
    note.pDevice = device_for_tests();
    note.type = ma_device_notification_type_stopped;
    on_note(&note);
    EXPECT_EQ(callbacks_lost(), 0) << "not yet a loss";
    session_check();
    EXPECT_EQ(take_events(), std::vector<std::string>{});
    double wait = session_wait_ms(now_ms());
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 500) << "a loss is told within a second";
    if (c.new_default) {
      g_default = 1;
      on_default_input_changed();
      session_check();
      EXPECT_EQ(take_events(), std::vector<std::string>{R"({"ev":"device-changed"})"});
      EXPECT_EQ(name(), "Mic B");
      EXPECT_EQ(calls(), "init mic_a,start," + stop() + "uninit,init mic_b,start");
      session_close("closed");
    } else {
      g_default = -1;
      route_check_at(now_ms() + 499);
      EXPECT_EQ(callbacks_lost(), 0);
      route_check_at(now_ms() + 500);
      EXPECT_EQ(callbacks_lost(), 1);
      session_check();
      EXPECT_EQ(take_events(), (std::vector<std::string>{R"({"ev":"stopped"})", R"({"ev":"closed","why":"stopped"})"}));
      EXPECT_EQ(calls(), "init mic_a,start," + stop() + "uninit");
    }
    EXPECT_FALSE(is_open());
    take_events();
  }
}

// A device still alive whose rate changed in place (a Bluetooth headset's
// profile switch) is set up again on the same device once the rate has
// settled, opened by id or as the default; a notice for a device closed since
// changes nothing.
TEST_P(FollowedRoute, ARateChangedInPlaceSetsTheSameDeviceUpAgainOnceSettled) {
  for (bool by_id : {true, false}) {
    SCOPED_TRACE(by_id ? "by id" : "as the default");
    g_calls.clear();
    if (by_id)
      ASSERT_NO_FATAL_FAILURE(open_by_id("mic_b"));
    else
      ASSERT_NO_FATAL_FAILURE(open_default());
    const std::string mic = by_id ? "mic_b" : "mic_a";
    const uint32_t token = route_watched_token();
    on_device_rate(token - 1);
    route_check_at(now_ms());
    EXPECT_EQ(take_events(), std::vector<std::string>{});

    const double t0 = now_ms();
    on_device_rate(token);
    EXPECT_TRUE(route_due(t0));
    route_check_at(t0);
    on_device_rate(token);  // the rate moves again: the wait starts anew
    route_check_at(t0 + 60);
    route_check_at(t0 + 159);
    EXPECT_EQ(calls(), "init " + mic + ",start") << "still settling";
    EXPECT_GT(route_wait_ms(t0 + 60), 0);
    EXPECT_LE(route_wait_ms(t0 + 60), 100);
    route_check_at(t0 + 160);
    EXPECT_EQ(calls(), "init " + mic + ",start," + stop() + "uninit,init " + mic + ",start");
    EXPECT_EQ(take_events(), std::vector<std::string>{R"({"ev":"device-changed"})"});
    EXPECT_TRUE(is_open());
    EXPECT_EQ(callbacks_lost(), 0);
    // Still watched as it was opened: a new default moves only the default.
    g_calls.clear();
    g_default = 1;
    on_default_input_changed();
    session_check();
    EXPECT_EQ(take_events(), by_id ? std::vector<std::string>{} : std::vector<std::string>{R"({"ev":"device-changed"})"});
    session_close("closed");
    g_default = 0;
    take_events();
  }
}

// The library's stop notice can come for a unit already torn down: after the
// device closed, or between a reroute's teardown and its new start. It belongs
// to no device of the session's and is no loss of the next one.
TEST_P(Route, AStopNoticeWithNoDeviceRunningIsNoLoss) {
  ASSERT_NO_FATAL_FAILURE(open_default());
  session_close("closed");
  take_events();
  ma_device_notification note{};
  note.pDevice = device_for_tests();
  note.type = ma_device_notification_type_stopped;
  on_note(&note);
  EXPECT_EQ(callbacks_lost(), 0);
  EXPECT_EQ(take_events(), std::vector<std::string>{});
  // The next device streams on, unlost.
  ASSERT_NO_FATAL_FAILURE(open_default());
  session_check();
  EXPECT_EQ(take_events(), std::vector<std::string>{});
  EXPECT_TRUE(is_open());
}

INSTANTIATE_TEST_SUITE_P(Policies, Route, ::testing::ValuesIn(k_policies), policy_case_name);
INSTANTIATE_TEST_SUITE_P(Policies, FollowedRoute, ::testing::Values(&k_coreaudio_policy), policy_case_name);

}  // namespace
