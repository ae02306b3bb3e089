// SPDX-License-Identifier: MIT
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "pidfile/pidfile.h"
#include "process/process.h"

namespace {

constexpr mode_t written_by_others = S_IWGRP | S_IWOTH;

} // namespace

// Such a stopper could kill anyone's process on the word of a file that
// someone else wrote, so it judges the file first.
bool may_signal_any_user()
{
	if (geteuid() == 0)
		return true;
	ErrnoScope keep;
	__user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
	return syscall(SYS_capget, &header, data) == 0 && (data[0].effective & (1u << CAP_KILL)) != 0;
}

// Whoever owns the directory can put any file there, a replayed root-written
// one included, so a file speaks for that owner at most; a third user's file
// came in through a link, and one that others may write, from anyone.
bool file_counts_as(const PidFileFacts &file, const RunDirFacts &dir, uid_t *user)
{
	if (!file.plain() || (file.mode & written_by_others) != 0)
		return false;
	if (file.owner != 0) {
		if (dir.owner != 0 && file.owner != dir.owner)
			return false;
		*user = file.owner;
		return true;
	}
	if (dir.owner != 0) {
		*user = dir.owner;
		return true;
	}
	// Anyone who may write a root directory without the sticky bit may
	// replace root's file in it.
	if ((dir.mode & written_by_others) != 0 && (dir.mode & S_ISVTX) == 0)
		return false;
	*user = 0;
	return true;
}

// The real user id, the first of the Uid: line. The /proc/PID directory's
// owner is no guide: it follows the effective id and dumpability.
bool runs_as(pid_t pid, uid_t user)
{
	ErrnoScope keep;
	unsigned long real = 0;
	return proc_status_field(pid, "Uid", &real) && real == user;
}
