// Linux: aligned to a huge page and marked for transparent huge pages, so that
// a kernel set to "madvise" (as most desktops are) or "always" backs the ring
// with 2 MiB pages; where it is set to "never", the fill faults 4 KiB pages in
// as before.
#include "platform/resident_memory.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace {
constexpr size_t k_huge_page = size_t{2} << 20;
}

void* resident_alloc(size_t bytes) {
  void* p = nullptr;
  if (posix_memalign(&p, k_huge_page, bytes) != 0) return nullptr;
  (void)madvise(p, bytes, MADV_HUGEPAGE);  // a hint: refused, the pages are simply small
  // Not zero: a zero fill of fresh memory may be taken for calloc and touch nothing.
  memset(p, 0xFF, bytes);
  return p;
}
