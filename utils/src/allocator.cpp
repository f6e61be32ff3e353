/*
 * Fixes two process-wide glibc malloc thresholds; setting them also switches off glibc's own
 * dynamic adjustment.
 */
#include "kel_utils/allocator.hpp"

#include <malloc.h>

namespace kel_utils {

void tune_malloc_for_requests() {
  constexpr int kMapFrom = 1 << 20;
  constexpr int kKeepFree = 4 << 20;
  mallopt(M_MMAP_THRESHOLD, kMapFrom);
  mallopt(M_TRIM_THRESHOLD, kKeepFree);
}

}  // namespace kel_utils
