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

void sleep_full(timespec request)
{
	timespec remaining;
	while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
		request = remaining;
}
