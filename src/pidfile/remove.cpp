// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <syslog.h>

#include "pidfile/file.h"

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
// have unlinked it and created its own there since it was opened. 1 when it
// is, 0 when the path names another file or none, -1 with errno when the
// path cannot be asked, which is a failure to report, not a handover.
int at_path(const char *path, const PidFileFacts &held)
{
	if (held.links == 0)
		return 0;
	struct stat named;
	if (fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) != 0)
		return errno == ENOENT ? 0 : -1;
	return named.st_dev == held.dev && named.st_ino == held.ino ? 1 : 0;
}

// Whether the file held open records pid or no one (garbage, a file that
// cannot be read, or what is not a regular file, which no reader reads), so
// that it may go; one that cannot be described is a failed removal.
bool records_pid_or_no_one(int fd, pid_t pid, const char *path, PidFileFacts *held)
{
	if (!describe_pid_file(fd, held)) {
		log_removal_failure(path);
		return false;
	}
	const int recorded = held->regular ? scan_recorded_pid(fd) : -1;
	return recorded <= 0 || recorded == pid;
}

} // namespace

// Neither a late exit nor a stop may take a successor's file, so the lock is
// held from the read to the unlink and no starter writes in between.
void remove_pid_file_if(pid_t pid)
{
	const char *const path = pid_file_path(daemon_name);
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
	if (!records_pid_or_no_one(fd.get(), pid, path, &held))
		return;
	const int here = at_path(path, held);
	if (here < 0)
		log_removal_failure(path);
	else if (here > 0)
		unlink_pid_file(path);
}

namespace {

// at_path() for the name in dirfd, by statx with AT_STATX_DONT_SYNC: a file
// system mounted there since is not asked.
int within(int dirfd, const char *name, const PidFileFacts &held)
{
	if (held.links == 0)
		return 0;
	NodeFacts named;
	if (!node_at(dirfd, name, AT_SYMLINK_NOFOLLOW, &named))
		return errno == ENOENT ? 0 : -1;
	return makedev(named.dev_major, named.dev_minor) == held.dev && named.ino == held.ino ? 1 : 0;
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
	if (!records_pid_or_no_one(fd.get(), pid, path, &held))
		return;
	const int here = within(dirfd, name, held);
	if (here < 0 || (here > 0 && unlinkat(dirfd, name, 0) != 0))
		log_removal_failure(path);
}
