// SPDX-License-Identifier: MIT
#include <sys/file.h>
#include <syslog.h>

#include "pidfile/file.h"

namespace {

// The file is world-readable, so anyone may hold a lock on it: wait about a
// second for an exclusive lock, never forever.
constexpr int lock_attempts = 1000;

} // namespace

int flock_retry(int fd, int operation)
{
	ErrnoScope err; // a lock had after waiting leaves no EWOULDBLOCK behind
	const bool bounded = operation == LOCK_EX;
	int r = flock_nointr(fd, bounded ? LOCK_EX | LOCK_NB : operation);
	for (int i = 1; r != 0 && bounded && errno == EWOULDBLOCK && i < lock_attempts; ++i) {
		sleep_millisecond();
		r = flock_nointr(fd, LOCK_EX | LOCK_NB);
	}
	if (r == 0)
		return 0;
	err.capture();
	log_msg(LOG_ERR, "Failed call to flock(). %m");
	return -1;
}

FileLock::FileLock(int fd) : fd_(fd) { flock_retry(fd_, LOCK_EX); }

void FileLock::unlock()
{
	if (fd_ < 0)
		return;
	ErrnoScope keep;
	flock_retry(fd_, LOCK_UN);
	fd_ = -1;
}
