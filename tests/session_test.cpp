// The capture session (capture/session.cpp) with nothing open: the writer's
// check. Where the stream runs, and what the session does of it, is in
// route_test.cpp.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/callbacks.h"
#include "capture/session.h"
#include "unit_support.h"

namespace {

using namespace unit;

// ---- Session check with nothing open ----------------------------------------------------

TEST_F(CaptureTest, SessionCheckWithoutDeviceOnlyClearsLoss) {
  callbacks_set_lost(1);
  hold_deadline_set(1);  // long past, but there is nothing to close
  session_check();
  EXPECT_EQ(callbacks_lost(), 0);
  EXPECT_EQ(hold_deadline(), 1);
  EXPECT_EQ(take_events(), std::vector<std::string>{});
}

}  // namespace
