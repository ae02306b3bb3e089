// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <syslog.h>

#include "pidfile/pidfile.h"

// Opens a PID file for reading, describes it through its descriptor and closes it with any failure
// logged.
bool describe_pid_file(int fd, PidFileFacts *facts)
{
	*facts = {};
	facts->opened = true;
	struct stat st;
	if (fstat(fd, &st) != 0)
		return false;
	facts->regular = S_ISREG(st.st_mode);
	facts->links = st.st_nlink;
	facts->owner = st.st_uid;
	facts->mode = st.st_mode;
	facts->dev = st.st_dev;
	facts->ino = st.st_ino;
	facts->size = st.st_size;
	return true;
}

int open_to_read_at(int dirfd, const char *path)
{
	// A symlink at path fails with ELOOP, on which remove_pid_file_if() unlinks the link itself.
	return openat_nointr(dirfd, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

bool close_pid_file(int fd)
{
	// Not retried: Linux releases the descriptor even when close() reports EINTR.
	if (close(fd) == 0)
		return true;
	log_msg(LOG_ERR, "Failed to close pid-file. %m");
	return false;
}
