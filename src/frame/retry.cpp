#include <fcntl.h>

#include "internal.h"

int open_retry(const char *path, int flags, mode_t mode)
{
	int fd;
	do
		fd = ::open(path, flags, mode);
	while (fd < 0 && errno == EINTR);
	return fd;
}

// A sleep that completes, interrupted or not, leaves errno as it found it:
// the stop request's warning reports the caller's errno, not a signal's.
void sleep_full(timespec request)
{
	const int saved = errno;
	timespec remaining;
	while (nanosleep(&request, &remaining) != 0) {
		if (errno != EINTR)
			return;
		request = remaining;
	}
	errno = saved;
}
