#pragma once
// The allocator policy of a long-running server process.

namespace kel_utils {

// Keeps request-sized memory in each thread's malloc heap. By default glibc maps blocks from
// 128 KB up on their own and hands the top of a heap back to the system once 128 KB of it is
// free, so a stream of 100 KB request bodies faults in and gives back the same pages on every
// request (several times the CPU of the request itself). Blocks up to 1 MB now come from the
// heap, and a heap keeps up to 4 MB of free space at its top. Not 2 MB: then 64 concurrent
// 100 KB bodies still made each heap give pages back and fault them in again about twelve times
// per request (2,800 instead of 17,000 requests/s). The price is memory kept at its peak: a
// 10-minute mixed soak grew 4.4 % over its second half instead of 1.8 %. Call once, first thing
// in main.
void tune_malloc_for_requests();

}  // namespace kel_utils
