// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <string.h>
#include <syslog.h>

#include "pidfile/file.h"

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

namespace {

constexpr int read_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// "/proc/self/fd/N" into out (32 bytes or more).
void fd_path(char *out, int fd)
{
	static const char prefix[] = "/proc/self/fd/";
	memcpy(out, prefix, sizeof prefix - 1);
	out += sizeof prefix - 1;
	char digits[12];
	int n = 0;
	do
		digits[n++] = static_cast<char>('0' + fd % 10);
	while ((fd /= 10) != 0);
	while (n > 0)
		*out++ = digits[--n];
	*out = '\0';
}

// Where openat2 is missing: the O_PATH open asks nothing of a file system
// mounted on the name, and statx (with AT_STATX_DONT_SYNC) nothing either;
// only then is the judged inode itself opened.
int open_judged_node(int dirfd, const char *name)
{
	Fd node(openat_nointr(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
	if (!node)
		return -1;
	NodeFacts dir, file;
	if (!node_at(dirfd, "", AT_EMPTY_PATH, &dir) || !node_at(node.get(), "", AT_EMPTY_PATH, &file))
		return -1;
	if (S_ISLNK(file.mode)) {
		errno = ELOOP;
		return -1;
	}
	if (!file.same_device(dir) || file.mount_root) {
		errno = EXDEV;
		return -1;
	}
	// The magic link leads to the inode held, not to whatever the name
	// leads to by now; O_NOFOLLOW would refuse the link itself.
	char path[32];
	fd_path(path, node.get());
	const int fd = open_nointr(path, read_flags);
	if (fd < 0 && errno == ENOENT)
		errno = EXDEV; // no /proc: nothing else reaches that inode alone
	return fd;
}

} // namespace

int open_to_read_at(int dirfd, const char *path)
{
	return openat_nointr(dirfd, path, read_flags | O_NOFOLLOW);
}

int open_within(int dirfd, const char *name)
{
	const int fd = openat_in_mount(dirfd, name, read_flags | O_NOFOLLOW);
	if (fd >= 0 || !call_missing(errno))
		return fd;
	return open_judged_node(dirfd, name);
}

bool close_pid_file(int fd)
{
	// Not retried: Linux releases the descriptor even when close() reports EINTR.
	if (close(fd) == 0)
		return true;
	log_msg(LOG_ERR, "Failed to close pid-file. %m");
	return false;
}
