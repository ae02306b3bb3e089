#include <fcntl.h>

#include "pidfile/pidfile.h"

namespace {

// As open_retry() does: a caller that started with 0-2 closed must not find
// its PID file behind stdout.
int above_stdio(int fd)
{
	if (fd > STDERR_FILENO)
		return fd;
	const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
	const int error = errno;
	close(fd);
	errno = error;
	return moved;
}

} // namespace

int open_at_retry(int dirfd, const char *path, int flags, mode_t mode)
{
	// The path-based open stays the one every absolute path takes.
	if (dirfd == AT_FDCWD && path[0] == '/')
		return open_retry(path, flags, mode);
	int fd;
	do
		fd = openat(dirfd, path, flags, mode);
	while (fd < 0 && errno == EINTR);
	return fd < 0 ? fd : above_stdio(fd);
}

int open_to_read_at(int dirfd, const char *path)
{
	return open_at_retry(dirfd, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}
