// The program's heap settings (glibc's mallopt).
#include "common/heap.hpp"

#include <malloc.h>

namespace tw::heap {

void apply_program_settings() {
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

}  // namespace tw::heap
