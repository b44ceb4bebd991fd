// The backend policy in force.
#include "platform/audio_backend.h"

#include <atomic>

namespace {

std::atomic<const BackendPolicy*> policy_override{nullptr};  // a unit test's; null: none

}  // namespace

const BackendPolicy& backend_policy() {
  const BackendPolicy* p = policy_override.load();
  return p ? *p : platform_policy();
}

void backend_policy_use(const BackendPolicy* policy) { policy_override.store(policy); }
