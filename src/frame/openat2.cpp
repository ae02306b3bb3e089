// SPDX-License-Identifier: MIT
#include <linux/openat2.h>

#include "frame/syscall_numbers.h"
#include "frame/syscalls.h"

// glibc 2.36 has no wrapper.
int openat_in_mount(int dirfd, const char *path, int flags)
{
	open_how how{};
	how.flags = static_cast<unsigned long long>(flags);
	how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
	long fd;
	do
		fd = syscall(SYS_openat2, static_cast<long>(dirfd), path, &how, sizeof how);
	while (fd < 0 && errno == EINTR);
	return fd < 0 ? -1 : above_stdio(static_cast<int>(fd));
}
