// SPDX-License-Identifier: MIT
// System calls made to fail for real: a seccomp filter on the calling
// process answers the named calls with an error. Without libseccomp every
// helper returns -ENOSYS and the case that needs it skips.
#ifndef KVOR_TEST_DENIALS_H
#define KVOR_TEST_DENIALS_H

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include <gtest/gtest.h>

namespace kt {

// One system call answered with an error instead of being run; only when
// its second argument is arg1, if that is given.
struct Denial {
	const char *syscall;
	int error;
	long arg1 = -1;
};

// Installs the filter on the calling process for good: each named call
// fails with its error, everything else runs. Names the architecture lacks
// are passed over. Returns 0 or the negative errno of the failing step.
int deny_syscalls(std::initializer_list<Denial> denials);

// fork() fails with EAGAIN: glibc forks through clone, and a clone3 that
// reports ENOSYS sends it back to clone.
inline int deny_fork()
{
	return deny_syscalls({{"clone", EAGAIN}, {"clone3", ENOSYS}, {"fork", EAGAIN}, {"vfork", EAGAIN}});
}

// setreuid() fails with EPERM, on 32-bit ARM through setreuid32.
inline int deny_setreuid() { return deny_syscalls({{"setreuid", EPERM}, {"setreuid32", EPERM}}); }

// kill(pid, signo) fails with error; other signals still go.
inline int deny_signal(int signo, int error) { return deny_syscalls({{"kill", error, signo}}); }

// Whether a case may skip for want of the filter: in a build without
// libseccomp, or inside qemu-user, which refuses filters (KVOR_EMULATOR is
// set only there). On a real kernel a refused filter is a failure, not a
// reason to skip.
bool seccomp_refused(int rc);

} // namespace kt

// Goes on when the denial is in force (rc, a deny_* result, is 0); skips with
// the reason where filters cannot be had, and fails anywhere else.
#define KVOR_REQUIRE_DENIAL(rc, call)                                                          \
	do {                                                                                       \
		const int kvor_denial_rc_ = (rc);                                                      \
		if (kvor_denial_rc_ == 0)                                                              \
			break;                                                                             \
		if (kt::seccomp_refused(kvor_denial_rc_))                                              \
			GTEST_SKIP() << "seccomp filter refused here (" << std::strerror(-kvor_denial_rc_) \
			             << "); " << (call) << " cannot be made to fail";                      \
		FAIL() << "denial of " << (call) << " not set up: " << kvor_denial_rc_ << " ("         \
		       << std::strerror(-kvor_denial_rc_) << ")";                                      \
	} while (0)

#endif
