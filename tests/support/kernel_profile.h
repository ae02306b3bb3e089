// SPDX-License-Identifier: MIT
// An older kernel's answers on a newer one: every system call Linux added
// after a given version fails with ENOSYS, as it would there, so that the
// library's fallbacks and glibc's own (clone3 to clone, statx to fstatat,
// the 64-bit-time calls to their 32-bit forms) run for real.
#ifndef KVOR_TEST_KERNEL_PROFILE_H
#define KVOR_TEST_KERNEL_PROFILE_H

namespace kt {

// Installs the profile of Linux VERSION ("4.9") on the calling process and
// everything it starts, for good. As root the filter goes in without
// no_new_privs, so a set-uid program run under it still gains its ids;
// elsewhere the kernel requires it. 0, or the negative errno of the failing
// step (-EINVAL for a version that is not MAJOR.MINOR).
int apply_kernel_profile(const char *version);
// Whether the profile can be put in force here, asked in a forked child: 0,
// or the negative errno apply_kernel_profile() gives (qemu-user refuses
// filters). For KVOR_REQUIRE_DENIAL, before a case forks the child that
// applies it.
int try_kernel_profile(const char *version);

// What the running kernel (or the profile in force) answers: whether it
// has pidfds (Linux 5.3), statx (4.11) and openat2 (5.6); errno stays.
bool kernel_has_pidfds();
bool kernel_has_statx();
bool kernel_has_openat2();
// Whether a pidfd answers PIDFD_GET_INFO (Linux 6.13), which tells the
// process's ids without /proc.
bool kernel_has_pidfd_info();

} // namespace kt

#endif
