// The program's heap settings (glibc's mallopt).
#include "common/heap.hpp"

#include <malloc.h>

namespace tw::heap {

void apply_program_settings() {
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // One heap for every thread. Each thread's own heap keeps what it freed at its top (up
  // to the threshold above), which even malloc_trim does not hand back: eight command
  // workers that each made a long meeting's answer held 35 MiB for good. In one heap the
  // next answer reuses those pages, whichever thread makes it; small blocks still come
  // from each thread's cache without taking the heap's lock.
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace tw::heap
