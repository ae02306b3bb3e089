// SPDX-License-Identifier: MIT
#include <sys/syscall.h>

#include "frame/syscalls.h"

// The number differs between architectures; every target's headers have it.
int statx_kernel(int dirfd, const char *path, int flags, unsigned mask, struct statx *out)
{
	return syscall(SYS_statx, static_cast<long>(dirfd), path, static_cast<long>(flags),
	               static_cast<unsigned long>(mask), out) == 0
	               ? 0
	               : -1;
}
