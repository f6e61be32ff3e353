#pragma once
// The allocator policy of a long-running server process.

namespace kel_utils {

// Caps glibc's malloc at two arenas. With one arena per worker thread, memory freed by one
// worker and reused by another stays spread over many arenas, and a server under mixed load keeps
// growing without leaking. Call once, first thing in main.
void limit_malloc_arenas();

}  // namespace kel_utils
