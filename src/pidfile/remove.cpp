// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/sysmacros.h>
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
		// Nothing there, or a symlink, which the unlink removes itself:
		// anything else that will not open may be a successor's file.
		if (errno == ENOENT || errno == ELOOP)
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

namespace {

// Whether the name in dirfd still leads to the file held open, by statx
// with AT_STATX_DONT_SYNC: a file system mounted there since is not asked.
bool still_within(int dirfd, const char *name, const PidFileFacts &held)
{
	NodeFacts named;
	if (held.links == 0 || !node_at(dirfd, name, AT_SYMLINK_NOFOLLOW, &named))
		return false;
	return makedev(named.dev_major, named.dev_minor) == held.dev && named.ino == held.ino;
}

} // namespace

// Nothing is unlinked that was not opened, read and compared: the name may
// lead to a successor's file, or into a mount, by now.
void remove_pid_file_within(int dirfd, const char *name, const char *path, pid_t pid)
{
	Fd fd(open_within(dirfd, name));
	if (!fd) {
		log_removal_failure(path); // ENOENT too, as an unlink would report it
		return;
	}
	const FileLock lock(fd.get());
	PidFileFacts held;
	if (!describe_pid_file(fd.get(), &held)) {
		log_removal_failure(path);
		return;
	}
	const int recorded = held.regular ? scan_recorded_pid(fd.get()) : -1;
	if ((recorded > 0 && recorded != pid) || !still_within(dirfd, name, held))
		return;
	if (unlinkat(dirfd, name, 0) != 0)
		log_removal_failure(path);
}
