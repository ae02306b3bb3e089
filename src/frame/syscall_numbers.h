/* SPDX-License-Identifier: MIT */
/* The numbers of the system calls made through syscall(2) that older kernel
 * headers lack; they are the same on every architecture since the tables
 * were unified. Plain C, for the test interposer too. */
#ifndef KVOR_SYSCALL_NUMBERS_H
#define KVOR_SYSCALL_NUMBERS_H

#include <sys/syscall.h>

#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_openat2
#define SYS_openat2 437
#endif

#endif
