#include <sys/file.h>
#include <syslog.h>

#include "internal.h"

namespace {

// The file is world-readable, so anyone may hold a lock on it: wait about a
// second for an exclusive lock, never forever.
constexpr int lock_attempts = 1000;

int flock_once(int fd, int operation)
{
	int r;
	do
		r = ::flock(fd, operation);
	while (r != 0 && errno == EINTR);
	return r;
}

} // namespace

int flock_retry(int fd, int operation)
{
	ErrnoGuard err;
	const bool bounded = operation == LOCK_EX;
	int r = flock_once(fd, bounded ? LOCK_EX | LOCK_NB : operation);
	for (int i = 1; r != 0 && bounded && errno == EWOULDBLOCK && i < lock_attempts; ++i) {
		sleep_full(one_millisecond);
		r = flock_once(fd, LOCK_EX | LOCK_NB);
	}
	if (r == 0)
		return err.restore(r);
	err.capture();
	log_msg(LOG_ERR, "Failed call to flock(). %m");
	return err.leave(-1);
}
