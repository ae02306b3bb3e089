// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <syslog.h>

#include "pidfile/pidfile.h"

namespace {

void log_removal_failure(const char *path)
{
	log_msg(LOG_ERR, "Failed to remove PID-file %s. %m", path);
}

void unlink_pid_file(const char *path)
{
	if (unlink(path) != 0)
		log_removal_failure(path);
}

// Whether the file held open is still the one the path names: a starter may
// have unlinked it and created its own there since it was opened.
bool still_at_path(const char *path, const PidFileFacts &held)
{
	struct stat named;
	if (held.links == 0 || fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) != 0)
		return false;
	return named.st_dev == held.dev && named.st_ino == held.ino;
}

} // namespace

void remove_pid_file() { unlink_pid_file(pid_file_path(daemon_name)); }

// Neither a late exit nor a stop may take a successor's file, so the lock is
// held from the read to the unlink and no starter writes in between.
void remove_pid_file_if(pid_t pid)
{
	const char *path = pid_file_path(daemon_name);
	Fd fd(open_to_read_at(AT_FDCWD, path));
	if (!fd) {
		// A symlink records no one and the unlink removes the link itself.
		// Anything else that will not open, nothing there included, is left:
		// a starter may have created its file since the open failed.
		if (errno == ELOOP)
			unlink_pid_file(path);
		else
			log_removal_failure(path);
		return;
	}
	const FileLock lock(fd.get());
	PidFileFacts held;
	if (!describe_pid_file(fd.get(), &held)) {
		log_removal_failure(path);
		return;
	}
	// What is not a regular file is not read, as no reader reads it: it
	// records no one, like garbage, as does a file that cannot be read.
	const int recorded = held.regular ? scan_recorded_pid(fd.get()) : -1;
	if ((recorded <= 0 || recorded == pid) && still_at_path(path, held))
		unlink_pid_file(path);
}
