// SPDX-License-Identifier: MIT
// Counts what the heap hands out while a tally is open. The benchmark
// program replaces malloc and its kin with thin wrappers around glibc's own,
// which catches the library's allocations and those glibc makes for it
// (strdup, fdopen, a stream's buffer, atexit's list).
#ifndef KVOR_BENCH_HEAP_H
#define KVOR_BENCH_HEAP_H

#include <cstddef>

namespace kb {

struct HeapTally {
	long allocations = 0;  // calls that returned memory
	long bytes = 0;        // bytes asked for by those calls
	long held = 0;         // of those, bytes not freed when the tally closed
};

void heap_open();
HeapTally heap_close();

} // namespace kb

#endif
