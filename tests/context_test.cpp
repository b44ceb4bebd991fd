// The audio context (capture/context.cpp): when a request makes it again.
#include <gtest/gtest.h>

#include "capture/context.h"
#include "unit_support.h"

namespace {

// ---- The audio context after its server went away ---------------------------------------

// A request with no device open reaches the server anew when the context never
// worked or its server went away; an open device keeps the context it uses,
// dead or not, and a live context that still reaches its server is kept.
struct RenewCase {
  const char* name;
  bool device_open;
  bool live;
  bool reaches_server;
  bool renew;
};

class ContextRenew : public ::testing::TestWithParam<RenewCase> {};

TEST_P(ContextRenew, OnlyWithNothingOpenAndNoServerReached) {
  const RenewCase& c = GetParam();
  EXPECT_EQ(context_should_renew(c.device_open, c.live, c.reaches_server), c.renew);
}

INSTANTIATE_TEST_SUITE_P(
    Context, ContextRenew,
    ::testing::Values(RenewCase{"live_and_reached_is_kept", false, true, true, false},
                      RenewCase{"server_gone_with_nothing_open_is_renewed", false, true, false, true},
                      RenewCase{"never_made_is_tried_again", false, false, false, true},
                      RenewCase{"server_gone_under_an_open_device_is_kept", true, true, false, false},
                      RenewCase{"never_made_under_an_open_device_is_kept", true, false, false, false},
                      RenewCase{"live_under_an_open_device_is_kept", true, true, true, false}),
    unit::case_name);

}  // namespace
