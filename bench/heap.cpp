// SPDX-License-Identifier: MIT
#include "heap.h"

#include <cstdint>

extern "C" {
// These are glibc's own entry points; calling malloc from the malloc below would recurse without
// end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {

// Blocks allocated while the tally is open, so that frees can be matched.
struct Block {
	void *ptr;
	size_t size;
};
constexpr int max_blocks = 256;
Block blocks[max_blocks];
int block_count;
bool counting;
kb::HeapTally tally;

void note(void *ptr, size_t size)
{
	if (!counting || ptr == nullptr)
		return;
	++tally.allocations;
	tally.bytes += static_cast<long>(size);
	// Once 256 blocks are listed, further ones count in allocations and bytes but not in held.
	if (block_count < max_blocks)
		blocks[block_count++] = {ptr, size};
}

void forget(void *ptr)
{
	if (!counting || ptr == nullptr)
		return;
	for (int i = 0; i < block_count; ++i)
		if (blocks[i].ptr == ptr) {
			// The last entry fills the gap, as order in the table has no meaning.
			blocks[i] = blocks[--block_count];
			return;
		}
}

} // namespace

extern "C" {

void *malloc(size_t size)
{
	void *p = __libc_malloc(size);
	note(p, size);
	return p;
}

void *calloc(size_t count, size_t size)
{
	void *p = __libc_calloc(count, size);
	// When the product overflows, calloc returns null and note ignores the size.
	note(p, count * size);
	return p;
}

void *realloc(void *old, size_t size)
{
	void *p = __libc_realloc(old, size);
	// A failed realloc leaves the old block allocated, so its entry must stay; null for size zero
	// means glibc freed it.
	if (p != nullptr || size == 0)
		forget(old);
	note(p, size);
	return p;
}

void free(void *ptr)
{
	forget(ptr);
	__libc_free(ptr);
}

} // extern "C"

namespace kb {

void heap_open()
{
	tally = {};
	block_count = 0;
	counting = true;
}

HeapTally heap_close()
{
	counting = false;
	for (int i = 0; i < block_count; ++i)
		tally.held += static_cast<long>(blocks[i].size);
	return tally;
}

} // namespace kb
