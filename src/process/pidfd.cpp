#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>

#include "process/process.h"

// Older kernel headers lack the numbers; they are the same on every
// architecture since the tables were unified.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

// Through syscall(2): glibc's wrappers came in 2.36. Kept above the
// standard streams, like every descriptor the library holds.
int open_pidfd(pid_t pid)
{
	const long fd = syscall(SYS_pidfd_open, static_cast<long>(pid), 0L);
	if (fd < 0 || fd > STDERR_FILENO)
		return static_cast<int>(fd);
	const int moved = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
	const int error = errno;
	close(static_cast<int>(fd));
	errno = error;
	return moved;
}

int kill_through_pidfd(int pidfd)
{
	return syscall(SYS_pidfd_send_signal, static_cast<long>(pidfd), static_cast<long>(SIGKILL), 0L, 0L) == 0
	               ? 0
	               : -1;
}

// A pidfd polls readable once every thread of its process has exited, zombie
// or not: the one answer that kill(pid, 0) cannot give.
int pidfd_exited(int pidfd)
{
	pollfd p{pidfd, POLLIN, 0};
	int r;
	do
		r = poll(&p, 1, 0);
	while (r < 0 && errno == EINTR);
	if (r < 0)
		return -1;
	return r > 0 ? 1 : 0;
}
