#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>

#include "pidfile/pidfile.h"

namespace {

// Whether the file held open is still the one the path names: a starter may
// have unlinked it and created its own there since it was opened.
bool still_at_path(const char *path, const struct stat &held)
{
	struct stat named;
	if (held.st_nlink == 0 || fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) != 0)
		return false;
	return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

} // namespace

void remove_pid_file()
{
	if (unlink(pid_file_path(daemon_name)) != 0)
		log_msg(LOG_ERR, "Failed to remove PID-file %s. %m", pid_file_path(daemon_name));
}

// A late exit must not take a successor's file, nor the file of a name
// switched to after creation, nor a stop the file of a starter that came in
// after the kill. The lock is held from the read to the unlink, so that no
// starter writes in between.
void remove_pid_file_if(pid_t pid)
{
	const char *path = pid_file_path(daemon_name);
	Fd fd(open_to_read_at(AT_FDCWD, path));
	if (!fd) {
		// Nothing there, or a symlink, which the unlink removes itself:
		// anything else that will not open may be a successor's file.
		if (errno == ENOENT || errno == ELOOP)
			remove_pid_file();
		else
			log_msg(LOG_ERR, "Failed to remove PID-file %s. %m", path);
		return;
	}
	flock_retry(fd.get(), LOCK_EX);
	struct stat held;
	if (fstat(fd.get(), &held) != 0) {
		log_msg(LOG_ERR, "Failed to remove PID-file %s. %m", path);
		flock_retry(fd.get(), LOCK_UN);
		return;
	}
	// What is not a regular file is not read, as no reader reads it: it
	// records no one, like garbage.
	const int recorded = S_ISREG(held.st_mode) ? scan_recorded_pid(fd.get(), nullptr) : -1;
	if ((recorded <= 0 || recorded == pid) && still_at_path(path, held))
		remove_pid_file();
	flock_retry(fd.get(), LOCK_UN);
}
