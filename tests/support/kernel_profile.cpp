// SPDX-License-Identifier: MIT
#include "kernel_profile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/rseq.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if KVOR_TEST_HAVE_SECCOMP
#include <seccomp.h>
#endif

namespace kt {

namespace {

// A call is there when it ran or refused its arguments: a missing one, or
// one a filter denies, answers before it looks at them. The caller's errno
// stays: cases ask between the calls whose errno they check.
bool present(long result, int saved)
{
	const bool there = result >= 0 || (errno != ENOSYS && errno != EPERM);
	errno = saved;
	return there;
}

// PIDFD_GET_INFO (6.13) is a request on an old call, not a call of its own:
// a pidfd of an earlier kernel answers it with ENOTTY. Its first layout is
// 64 bytes: mask, cgroupid, then twelve 32-bit ids.
constexpr unsigned long pidfd_get_info = _IOWR(0xFF, 11, char[64]);

} // namespace

#if KVOR_TEST_HAVE_SECCOMP
namespace {

struct Added {
	int major, minor;
	const char *name; // resolved for this architecture; null: use number
	int number = -1;  // from 424 on the numbers are the same everywhere
};

// When each call came, from man 2 syscalls and the kernel's tables. Calls
// this architecture lacks resolve to nothing and are passed over.
constexpr Added added[] = {
	{4, 5, "copy_file_range"},
	{4, 6, "preadv2"},
	{4, 6, "pwritev2"},
	{4, 9, "pkey_mprotect"},
	{4, 9, "pkey_alloc"},
	{4, 9, "pkey_free"},
	{4, 11, "statx"},
	{4, 18, "io_pgetevents"},
	{4, 18, "rseq"},
	// The 64-bit-time calls of 32-bit architectures.
	{5, 1, "clock_gettime64"},
	{5, 1, "clock_settime64"},
	{5, 1, "clock_adjtime64"},
	{5, 1, "clock_getres_time64"},
	{5, 1, "clock_nanosleep_time64"},
	{5, 1, "timer_gettime64"},
	{5, 1, "timer_settime64"},
	{5, 1, "timerfd_gettime64"},
	{5, 1, "timerfd_settime64"},
	{5, 1, "utimensat_time64"},
	{5, 1, "pselect6_time64"},
	{5, 1, "ppoll_time64"},
	{5, 1, "io_pgetevents_time64"},
	{5, 1, "recvmmsg_time64"},
	{5, 1, "mq_timedsend_time64"},
	{5, 1, "mq_timedreceive_time64"},
	{5, 1, "semtimedop_time64"},
	{5, 1, "rt_sigtimedwait_time64"},
	{5, 1, "futex_time64"},
	{5, 1, "sched_rr_get_interval_time64"},
	{5, 1, nullptr, 424}, // pidfd_send_signal
	{5, 1, nullptr, 425}, // io_uring_setup
	{5, 1, nullptr, 426}, // io_uring_enter
	{5, 1, nullptr, 427}, // io_uring_register
	{5, 2, nullptr, 428}, // open_tree
	{5, 2, nullptr, 429}, // move_mount
	{5, 2, nullptr, 430}, // fsopen
	{5, 2, nullptr, 431}, // fsconfig
	{5, 2, nullptr, 432}, // fsmount
	{5, 2, nullptr, 433}, // fspick
	{5, 3, nullptr, 434}, // pidfd_open
	{5, 3, nullptr, 435}, // clone3
	{5, 9, nullptr, 436}, // close_range
	{5, 6, nullptr, 437}, // openat2
	{5, 6, nullptr, 438}, // pidfd_getfd
	{5, 8, nullptr, 439}, // faccessat2
	{5, 10, nullptr, 440}, // process_madvise
	{5, 11, nullptr, 441}, // epoll_pwait2
	{5, 12, nullptr, 442}, // mount_setattr
	{5, 14, nullptr, 443}, // quotactl_fd
	{5, 13, nullptr, 444}, // landlock_create_ruleset
	{5, 13, nullptr, 445}, // landlock_add_rule
	{5, 13, nullptr, 446}, // landlock_restrict_self
	{5, 14, nullptr, 447}, // memfd_secret
	{5, 15, nullptr, 448}, // process_mrelease
	{5, 16, nullptr, 449}, // futex_waitv
	{5, 17, nullptr, 450}, // set_mempolicy_home_node
	{6, 5, nullptr, 451},  // cachestat
	{6, 6, nullptr, 452},  // fchmodat2
	{6, 6, nullptr, 453},  // map_shadow_stack
	{6, 7, nullptr, 454},  // futex_wake
	{6, 7, nullptr, 455},  // futex_wait
	{6, 7, nullptr, 456},  // futex_requeue
	{6, 8, nullptr, 457},  // statmount
	{6, 8, nullptr, 458},  // listmount
	{6, 8, nullptr, 459},  // lsm_get_self_attr
	{6, 8, nullptr, 460},  // lsm_set_self_attr
	{6, 8, nullptr, 461},  // lsm_list_modules
	{6, 10, nullptr, 462}, // mseal
	{6, 13, nullptr, 463}, // setxattrat
	{6, 13, nullptr, 464}, // getxattrat
	{6, 13, nullptr, 465}, // listxattrat
	{6, 13, nullptr, 466}, // removexattrat
	{6, 15, nullptr, 467}, // open_tree_attr
	{6, 17, nullptr, 468}, // file_getattr
	{6, 17, nullptr, 469}, // file_setattr
};

bool parse_version(const char *text, int *major, int *minor)
{
	char tail;
	return std::sscanf(text, "%d.%d%c", major, minor, &tail) == 2 && *major > 0 && *minor >= 0;
}

bool later(const Added &a, int major, int minor) { return a.major > major || (a.major == major && a.minor > minor); }

// glibc registers rseq (Linux 4.18) for the main thread as the program
// starts and gives each new thread that outcome to repeat: under a filter
// loaded later, the first pthread_create aborts the process ("rseq
// registration failed"). A kernel without the call registered nothing, so
// the calling thread's registration is undone, and marked failed as glibc
// marks it.
int forget_rseq()
{
	if (__rseq_size == 0)
		return 0;
	auto *area = reinterpret_cast<struct rseq *>(static_cast<char *>(__builtin_thread_pointer()) + __rseq_offset);
	if (static_cast<int>(area->cpu_id) < 0)
		return 0;
	// The length registered: 32 in glibc 2.36, __rseq_size where a later one
	// registers more.
	if (syscall(SYS_rseq, area, 32L, static_cast<long>(RSEQ_FLAG_UNREGISTER), static_cast<long>(RSEQ_SIG)) != 0 &&
	    syscall(SYS_rseq, area, static_cast<long>(__rseq_size), static_cast<long>(RSEQ_FLAG_UNREGISTER),
	            static_cast<long>(RSEQ_SIG)) != 0)
		return -errno;
	area->cpu_id = static_cast<__u32>(RSEQ_CPU_ID_REGISTRATION_FAILED);
	return 0;
}

constexpr Added rseq_added = {4, 18, "rseq"};
constexpr Added pidfd_info_added = {6, 13, nullptr};

int load(scmp_filter_ctx ctx, bool no_new_privs)
{
	int rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, no_new_privs ? 1 : 0);
	return rc != 0 ? rc : seccomp_load(ctx);
}

} // namespace

int apply_kernel_profile(const char *version)
{
	int major, minor;
	if (!parse_version(version, &major, &minor))
		return -EINVAL;
	scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
	if (ctx == nullptr)
		return -ENOMEM;
	int rc = seccomp_attr_set(ctx, SCMP_FLTATR_API_SYSRAWRC, 1);
	for (const Added &a : added) {
		if (rc != 0)
			break;
		if (!later(a, major, minor))
			continue;
		const int nr = a.name != nullptr ? seccomp_syscall_resolve_name(a.name) : a.number;
		if (nr < 0)
			continue;
		rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), nr, 0);
	}
	if (rc == 0 && later(pidfd_info_added, major, minor))
		rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOTTY), SCMP_SYS(ioctl), 1,
		                      SCMP_A1(SCMP_CMP_EQ, pidfd_get_info, 0));
	if (rc == 0 && later(rseq_added, major, minor))
		rc = forget_rseq();
	// Without no_new_privs only where the kernel allows it (CAP_SYS_ADMIN).
	if (rc == 0) {
		rc = load(ctx, false);
		if (rc == -EACCES)
			rc = load(ctx, true);
	}
	seccomp_release(ctx);
	return rc;
}
#else
int apply_kernel_profile(const char *) { return -ENOSYS; }
#endif

int try_kernel_profile(const char *version)
{
	const pid_t child = fork();
	if (child == 0)
		_exit(-apply_kernel_profile(version) & 0xff);
	int status = 0;
	while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
	}
	return WIFEXITED(status) ? -WEXITSTATUS(status) : -ECHILD;
}

bool kernel_has_pidfds()
{
	const int saved = errno;
	const long fd = syscall(434, static_cast<long>(getpid()), 0L);
	if (fd >= 0)
		close(static_cast<int>(fd));
	return present(fd, saved);
}

bool kernel_has_statx()
{
	const int saved = errno;
	struct statx sx;
	return present(syscall(SYS_statx, AT_FDCWD, "/", 0L, 0UL, &sx), saved);
}

bool kernel_has_pidfd_info()
{
	const int saved = errno;
	const long fd = syscall(434, static_cast<long>(getpid()), 0L);
	if (fd < 0) {
		errno = saved;
		return false;
	}
	unsigned char info[64] = {};
	info[0] = 1u << 1; // the mask asks for the credentials
	const int rc = ioctl(static_cast<int>(fd), pidfd_get_info, info);
	close(static_cast<int>(fd));
	errno = saved;
	return rc == 0;
}

bool kernel_has_openat2()
{
	const int saved = errno;
	return present(syscall(437, AT_FDCWD, nullptr, nullptr, 0UL), saved);
}

} // namespace kt
