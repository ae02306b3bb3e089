// SPDX-License-Identifier: MIT
#include <linux/capability.h>
#include <linux/types.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "pidfile/pidfile.h"
#include "process/process.h"

namespace {

constexpr mode_t written_by_others = S_IWGRP | S_IWOTH;

// PIDFD_GET_INFO (Linux 6.13), for headers that lack it: the call's first
// layout, which every later kernel still accepts.
struct PidfdInfo {
	__u64 mask;
	__u64 cgroupid;
	__u32 pid, tgid, ppid;
	__u32 ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
	__u32 spare0;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long pidfd_get_info = _IOWR(0xFF, 11, PidfdInfo);
constexpr __u64 pidfd_info_creds = 1u << 1;

enum class Owner { is, is_not, unknown };

// The real user id of the process the pidfd pins, whatever /proc shows;
// unknown where the kernel has no such request (ENOTTY before 6.13).
Owner pidfd_owner(int pidfd, uid_t user)
{
	PidfdInfo info{};
	info.mask = pidfd_info_creds;
	if (ioctl(pidfd, pidfd_get_info, &info) != 0)
		return errno == ESRCH ? Owner::is_not : Owner::unknown;
	if ((info.mask & pidfd_info_creds) == 0)
		return Owner::unknown;
	return info.ruid == user ? Owner::is : Owner::is_not;
}

// A /proc mounted for a parent pid namespace names other processes by the
// numbers the stopper's own namespace uses; /proc/self tells which it is.
bool proc_is_own()
{
	char link[16];
	const ssize_t n = readlink("/proc/self", link, sizeof link - 1);
	if (n <= 0)
		return false;
	link[n] = '\0';
	char *end = nullptr;
	const long pid = strtol(link, &end, 10);
	return *end == '\0' && pid == getpid();
}

} // namespace

// Such a stopper could kill anyone's process on the word of a file that
// someone else wrote, so it judges the file first.
bool may_signal_any_user()
{
	// The kernel lets a process signal those whose real or saved id is its
	// real or effective one: either id being root reaches root's processes.
	if (getuid() == 0 || geteuid() == 0)
		return true;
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

// The real user id, from the pidfd where the kernel tells it, else the
// first of the Uid: line, read only where /proc counts in the stopper's
// own pid namespace. The /proc/PID directory's owner is no guide: it
// follows the effective id and dumpability.
bool runs_as(pid_t pid, int pidfd, uid_t user)
{
	if (pidfd >= 0) {
		if (const Owner o = pidfd_owner(pidfd, user); o != Owner::unknown)
			return o == Owner::is;
	}
	unsigned long real = 0;
	return proc_is_own() && proc_status_field(pid, "Uid", &real) && real == user;
}
