#include <fcntl.h>

#include "internal.h"

namespace {

int above_stdio(int fd)
{
	if (fd > STDERR_FILENO)
		return fd;
	const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
	const int error = errno;
	::close(fd);
	errno = error;
	return moved;
}

} // namespace

int open_retry(const char *path, int flags, mode_t mode)
{
	int fd;
	do
		fd = ::open(path, flags, mode);
	while (fd < 0 && errno == EINTR);
	return fd < 0 ? fd : above_stdio(fd);
}

ssize_t read_retry(int fd, void *buffer, size_t size)
{
	ssize_t n;
	do
		n = ::read(fd, buffer, size);
	while (n < 0 && errno == EINTR);
	return n;
}

namespace {

constexpr long nanoseconds_per_second = 1000000000L;

timespec plus(timespec a, timespec b)
{
	timespec sum{a.tv_sec + b.tv_sec, a.tv_nsec + b.tv_nsec};
	if (sum.tv_nsec >= nanoseconds_per_second) {
		++sum.tv_sec;
		sum.tv_nsec -= nanoseconds_per_second;
	}
	return sum;
}

// b - a, or nothing left.
bool left_until(timespec a, timespec b, timespec &rest)
{
	rest = {b.tv_sec - a.tv_sec, b.tv_nsec - a.tv_nsec};
	if (rest.tv_nsec < 0) {
		--rest.tv_sec;
		rest.tv_nsec += nanoseconds_per_second;
	}
	return rest.tv_sec >= 0 && (rest.tv_sec > 0 || rest.tv_nsec > 0);
}

} // namespace

// An interrupted sleep goes on for what is left until its deadline on the
// monotonic clock. Resuming with nanosleep's own remainder would lose the
// time each interruption costs, and signals coming faster than that would
// keep the sleep, and a stop request, from ever ending. A sleep that
// completes leaves errno as it found it: the stop request's warning reports
// the caller's errno, not a signal's.
void sleep_full(timespec request)
{
	const int saved = errno;
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	const timespec deadline = plus(now, request);
	while (nanosleep(&request, nullptr) != 0) {
		if (errno != EINTR)
			return;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (!left_until(now, deadline, request))
			break;
	}
	errno = saved;
}
