// SPDX-License-Identifier: MIT
// What the PID file's own operations share: its lock, its facts, its opens
// and how its numbers are read and written.
#ifndef KVOR_PIDFILE_FILE_H
#define KVOR_PIDFILE_FILE_H

#include "pidfile/pidfile.h"

// flock() that waits about a second at most for an exclusive lock, and logs
// a failure; 0 or -1.
int flock_retry(int fd, int operation);

// The exclusive lock on an open PID file, by flock_retry(), released with
// LOCK_UN when the holder ends. A lock that cannot be had is logged and the
// work goes on: it orders well-behaved writers and readers, nothing more.
class FileLock {
public:
	explicit FileLock(int fd);
	~FileLock() { unlock(); }
	FileLock(const FileLock &) = delete;
	FileLock &operator=(const FileLock &) = delete;
	// Unlocks now; a failure is logged and errno stays, as no operation
	// reports an unlock.
	void unlock();
	// For a file given up unwritten: its close drops the lock, one call fewer.
	void leave_to_close() { fd_ = -1; }

private:
	int fd_;
};

// Fills facts for the open fd; false, with fstat's errno, when fstat cannot
// describe it, which leaves the file taken for no regular file.
bool describe_pid_file(int fd, PidFileFacts *facts);
// Opens the PID file at path, relative to dirfd, for reading: no symlink is
// followed, and a FIFO or a lease there makes no one wait.
int open_to_read_at(int dirfd, const char *path);
// open_to_read_at() for a name in the directory dirfd that must lie on that
// directory's file system and be no mount point, found without asking any
// other file system: openat2 where the kernel has it, else an O_PATH
// descriptor judged by statx and reopened through /proc/self/fd, so that a
// mount made after the judgement is never entered. -1 with errno: EXDEV for
// a mount point, another device, or no /proc to reopen through.
int open_within(int dirfd, const char *name);
// Closes fd, logging a failure; false with close's errno.
bool close_pid_file(int fd);
// Whether the id a PID file records (1 or more) is a running instance: 1
// counts unprobed, else probe_process(); false leaves the probe's errno.
bool is_running_instance(pid_t pid);

// Decimal digits as both readers of numbers take them, whatever the locale.
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Feeds fd's bytes from its offset to scanner, one at a time, while its
// feed(c) asks for more, and calls its end() at the end of the file; false
// with the read's errno when a read fails. The buffer sets the read size.
template <class Scanner, size_t N> bool feed_file(int fd, Scanner &scanner, char (&buffer)[N])
{
	for (;;) {
		const ssize_t n = read_nointr(fd, buffer, N);
		if (n < 0)
			return false;
		if (n == 0) {
			scanner.end();
			return true;
		}
		for (ssize_t i = 0; i < n; ++i)
			if (!scanner.feed(buffer[i]))
				return true;
	}
}

// What scan_recorded_pid() returns when the read itself failed.
constexpr int scan_read_failed = -2;
// The first integer of the file from its current offset, as "%d" would read
// it (white space, a sign, digits), when it is from 1 to INT_MAX; else -1,
// or scan_read_failed with the read's errno.
int scan_recorded_pid(int fd);
// "%d\n" of a positive id into out (12 bytes or more); returns the length.
size_t format_id(char *out, pid_t pid);

#endif
