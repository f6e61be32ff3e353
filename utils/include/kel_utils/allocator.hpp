#pragma once
// The allocator policy of a long-running server process.

namespace kel_utils {

// Keeps request-sized memory in each thread's malloc heap. By default glibc maps blocks from
// 128 KB up on their own and hands the top of a heap back to the system once 128 KB of it is
// free, so a stream of 100 KB request bodies faults in and gives back the same pages on every
// request (several times the CPU of the request itself). Blocks up to 1 MB now come from the
// heap, and a heap keeps up to 2 MB of free space at its top: enough for 16 concurrent 100 KB
// bodies; keeping 4 MB also suits 64 of them, but then a 10-minute mixed soak grew 4.3 % instead
// of 1.8 % as each heap kept its highest peak. Call once, first thing in main.
void tune_malloc_for_requests();

}  // namespace kel_utils
