// macOS: no transparent huge pages for a process's heap; every page is faulted
// in by the fill.
#include "platform/resident_memory.h"

#include <cstdlib>
#include <cstring>

void* resident_alloc(size_t bytes) {
  void* p = malloc(bytes);
  // Not zero: a zero fill of fresh memory may be taken for calloc and touch nothing.
  if (p) memset(p, 0xFF, bytes);
  return p;
}
