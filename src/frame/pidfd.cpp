// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include "frame/syscall_numbers.h"
#include "frame/syscalls.h"

// Through syscall(2): glibc's wrappers came in 2.36.
int open_pidfd(pid_t pid)
{
	const long fd = syscall(SYS_pidfd_open, static_cast<long>(pid), 0L);
	return fd < 0 ? -1 : above_stdio(static_cast<int>(fd));
}

int kill_through_pidfd(int pidfd)
{
	return syscall(SYS_pidfd_send_signal, static_cast<long>(pidfd), static_cast<long>(SIGKILL), 0L, 0L) == 0
	               ? 0
	               : -1;
}

// Readable once every thread of the process has exited, zombie or not: the
// one answer that kill(pid, 0) cannot give.
int pidfd_exited(int pidfd)
{
	const int r = poll_nointr(pidfd, POLLIN, 0);
	if (r < 0)
		return -1;
	return r > 0 ? 1 : 0;
}
