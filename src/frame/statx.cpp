// SPDX-License-Identifier: MIT
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include "frame/syscalls.h"

// The number differs between architectures; every target's headers have it.
int statx_kernel(int dirfd, const char *path, int flags, unsigned mask, struct statx *out)
{
	return syscall(SYS_statx, static_cast<long>(dirfd), path, static_cast<long>(flags),
	               static_cast<unsigned long>(mask), out) == 0
	               ? 0
	               : -1;
}

bool node_at(int dirfd, const char *path, int flags, NodeFacts *out)
{
	struct statx sx;
	constexpr unsigned wanted = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO;
	if (statx_kernel(dirfd, path, flags | AT_STATX_DONT_SYNC, wanted, &sx) == 0) {
		const bool mount_root = (sx.stx_attributes_mask & sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
		*out = {sx.stx_dev_major, sx.stx_dev_minor, sx.stx_ino, sx.stx_uid, sx.stx_mode, mount_root};
		return true;
	}
	if (!call_missing(errno))
		return false;
	struct stat st;
	const int r = *path == '\0' ? fstat(dirfd, &st) : fstatat(dirfd, path, &st, flags & AT_SYMLINK_NOFOLLOW);
	if (r != 0)
		return false;
	*out = {major(st.st_dev), minor(st.st_dev), st.st_ino, st.st_uid, st.st_mode, false};
	return true;
}
