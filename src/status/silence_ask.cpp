// What each open asked for beside its audio: the writer learns it here, keyed
// by generation, because the drain meets a generation's records long after its
// open when the host reads slowly, and later opens may have come meanwhile.
#include "platform/mutex.h"
#include "status/status.h"

Mutex ask_lock;  // held for a few instructions only; a leaf: nothing is taken under it

namespace {

// More generations opened than read only by a host that stalls and reopens;
// a generation forgotten that way simply gets no "silent".
constexpr uint32_t k_asks = 16;
struct Ask {
  int32_t gen;
  bool asked;
};

Ask asks[k_asks] GUARDED_BY(ask_lock);
uint32_t ask_n GUARDED_BY(ask_lock) = 0;  // asks ever recorded; slot m % k_asks holds ask m

}  // namespace

void silence_ask(int32_t gen, bool asked) {
  MutexLock lock(ask_lock);
  asks[ask_n % k_asks] = {gen, asked};
  ++ask_n;
}

bool silence_asked(int32_t gen) {
  MutexLock lock(ask_lock);
  for (uint32_t m = ask_n; m-- > 0 && ask_n - m <= k_asks;) {
    if (asks[m % k_asks].gen == gen) return asks[m % k_asks].asked;
  }
  return false;
}

// ---- Tests only -----------------------------------------------------------------

void silence_ask_forget() {
  MutexLock lock(ask_lock);
  ask_n = 0;
}
