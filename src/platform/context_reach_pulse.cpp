// PulseAudio: the context's connection learns that the server has gone only
// when its main loop runs, and nothing runs it between requests. Running it
// once without blocking takes in the hang-up, and the connection's state then
// says so.
#include "platform/context_reach.h"

namespace {
using iterate_fn = int (*)(void* mainloop, int block, int* retval);  // pa_mainloop_iterate
using state_fn = int (*)(void* context);                            // pa_context_get_state
constexpr int k_context_ready = 4;                                  // PA_CONTEXT_READY
constexpr int k_iterations = 8;  // dispatches whatever is pending; a live idle connection has nothing
}  // namespace

bool context_reaches_server(ma_context* ctx) {
  if (!ctx->pulse.pMainLoop || !ctx->pulse.pPulseContext) return false;
  auto iterate = reinterpret_cast<iterate_fn>(ctx->pulse.pa_mainloop_iterate);
  auto state = reinterpret_cast<state_fn>(ctx->pulse.pa_context_get_state);
  for (int i = 0; i < k_iterations; ++i) {
    if (iterate(ctx->pulse.pMainLoop, 0, nullptr) <= 0) break;
  }
  return state(ctx->pulse.pPulseContext) == k_context_ready;
}
