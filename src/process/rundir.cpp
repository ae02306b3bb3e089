// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "process/process.h"

namespace {

struct FileNode {
	unsigned dev_major, dev_minor;
	uid_t owner;
	mode_t mode;
};

// statx asks nothing of the file system with AT_STATX_DONT_SYNC, so a FUSE
// server cannot hold root here; fstat stands in on kernels without statx.
bool node_at(int dirfd, const char *path, int flags, FileNode *out)
{
	struct statx sx;
	if (statx_kernel(dirfd, path, flags | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MODE | STATX_UID, &sx) == 0) {
		*out = {sx.stx_dev_major, sx.stx_dev_minor, sx.stx_uid, sx.stx_mode};
		return true;
	}
	if (!call_missing(errno))
		return false;
	struct stat st;
	const int r = *path == '\0' ? fstat(dirfd, &st) : fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW);
	if (r != 0)
		return false;
	*out = {major(st.st_dev), minor(st.st_dev), st.st_uid, st.st_mode};
	return true;
}

} // namespace

// O_PATH opens nothing on the file system there; a failure reads as a
// missing PID file, with the caller's errno.
int open_run_dir(const char *path)
{
	ErrnoScope keep;
	return open_nointr(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// A directory on another device than its parent is a mount over the run
// directory, whose contents its mounter invents; a bind mount of the same
// file system is not.
bool judge_run_dir(int dirfd, bool own_device, RunDirFacts *facts)
{
	ErrnoScope keep;
	FileNode dir;
	if (!node_at(dirfd, "", AT_EMPTY_PATH, &dir))
		return false;
	if (own_device) {
		FileNode parent;
		if (!node_at(dirfd, "..", AT_SYMLINK_NOFOLLOW, &parent))
			return false;
		if (parent.dev_major != dir.dev_major || parent.dev_minor != dir.dev_minor)
			return false;
	}
	*facts = {dir.owner, dir.mode};
	return true;
}
