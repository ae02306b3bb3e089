// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <time.h>

#include "frame/syscalls.h"

namespace {

constexpr long long nanoseconds_per_second = 1000000000;
constexpr long long one_millisecond = 1000000;

long long monotonic_now()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * nanoseconds_per_second + now.tv_nsec;
}

} // namespace

// A failed move leaves the move's errno, not the close's.
int above_stdio(int fd)
{
	if (fd > STDERR_FILENO)
		return fd;
	ErrnoScope err;
	const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
	if (moved < 0)
		err.capture();
	close(fd);
	return moved;
}

int open_nointr(const char *path, int flags, mode_t mode)
{
	int fd;
	do
		fd = open(path, flags, mode);
	while (fd < 0 && errno == EINTR);
	return fd < 0 ? fd : above_stdio(fd);
}

int openat_nointr(int dirfd, const char *path, int flags, mode_t mode)
{
	// The path-based open stays the one every absolute path takes.
	if (dirfd == AT_FDCWD && path[0] == '/')
		return open_nointr(path, flags, mode);
	int fd;
	do
		fd = openat(dirfd, path, flags, mode);
	while (fd < 0 && errno == EINTR);
	return fd < 0 ? fd : above_stdio(fd);
}

ssize_t read_nointr(int fd, void *buffer, size_t size)
{
	ssize_t n;
	do
		n = read(fd, buffer, size);
	while (n < 0 && errno == EINTR);
	return n;
}

int flock_nointr(int fd, int operation)
{
	int r;
	do
		r = flock(fd, operation);
	while (r != 0 && errno == EINTR);
	return r;
}

ssize_t pwrite_nointr(int fd, const void *buffer, size_t size, off_t offset)
{
	ssize_t n;
	do
		n = pwrite(fd, buffer, size, offset);
	while (n < 0 && errno == EINTR);
	return n;
}

ssize_t send_nointr(int fd, const void *buffer, size_t size, int flags)
{
	ssize_t n;
	do
		n = send(fd, buffer, size, flags);
	while (n < 0 && errno == EINTR);
	return n;
}

int poll_nointr(int fd, short events, int timeout)
{
	pollfd p{fd, events, 0};
	int r;
	do
		r = poll(&p, 1, timeout);
	while (r < 0 && errno == EINTR);
	return r;
}

// Resumed toward a monotonic deadline, not nanosleep's own remainder, which
// loses what each interruption costs, so that a storm of signals cannot keep
// a stop waiting for ever.
void sleep_millisecond()
{
	const long long deadline = monotonic_now() + one_millisecond;
	timespec left{0, one_millisecond};
	while (nanosleep(&left, nullptr) != 0) {
		if (errno != EINTR)
			return;
		// Less than the millisecond is left: no seconds, and no 64-bit
		// division, which 32-bit ARM would take from libgcc.
		const long long rest = deadline - monotonic_now();
		if (rest <= 0)
			return;
		left = {0, static_cast<long>(rest)};
	}
}
