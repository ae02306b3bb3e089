// SPDX-License-Identifier: MIT
#include <fcntl.h>

#include "pidfile/file.h"

namespace {

// The recorded id of a live process in the file that open gives for name
// in dirfd, or -1.
int read_recorded_pid(int (*open)(int, const char *), int dirfd, const char *name, PidFileFacts *seen)
{
	ErrnoScope err;
	*seen = {};
	// A file that cannot be opened records no instance; its errno is not
	// the caller's concern.
	Fd fd(open(dirfd, name));
	if (!fd) {
		seen->mounted = errno == EXDEV;
		return -1;
	}
	// A FIFO kept full by writers would never end the read, and a device
	// has no business here: only a regular file is read.
	describe_pid_file(fd.get(), seen);
	if (!seen->regular)
		return -1;

	int pid;
	{
		// Exclusive, not shared: a writer holds the lock from its cut to its
		// last byte, and a reader waits for all of it.
		const FileLock lock(fd.get());
		pid = scan_recorded_pid(fd.get());
		if (pid == scan_read_failed)
			err.capture();
	}
	if (!close_pid_file(fd.release()))
		err.capture();
	if (pid < 1)
		return -1;
	// Any failing probe, EPERM for another user's process included, means no
	// instance we can speak for.
	if (!is_running_instance(pid)) {
		err.capture();
		return -1;
	}
	return pid;
}

} // namespace

int read_running_pid()
{
	PidFileFacts seen;
	return read_recorded_pid(open_to_read_at, AT_FDCWD, pid_file_path(daemon_name), &seen);
}

int read_recorded_pid_within(int dirfd, const char *name, PidFileFacts *facts)
{
	return read_recorded_pid(open_within, dirfd, name, facts);
}
