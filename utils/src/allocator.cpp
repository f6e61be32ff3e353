#include "kel_utils/allocator.hpp"

#include <malloc.h>

namespace kel_utils {

void limit_malloc_arenas() {
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace kel_utils
