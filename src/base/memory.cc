#include "base/memory.h"

#include <malloc.h>

namespace tovrin::base {

void TuneAllocator() {
  // A fixed threshold also stops glibc from raising it (and the trim threshold with it)
  // whenever a mapped block is freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_ARENA_MAX, 2);
}

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace tovrin::base
