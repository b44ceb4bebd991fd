// The quitting flag.
#include "status/quitting.h"

#include <atomic>

namespace {

std::atomic<int> quitting{0};  // sequentially consistent

}  // namespace

void quitting_set() { quitting.store(1); }

bool quitting_now() { return quitting.load() != 0; }

void quitting_clear() { quitting.store(0); }
