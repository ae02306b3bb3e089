// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "kvor.h"
#include "frame/syscalls.h"

// Tests for a controlling terminal by opening the path from ctermid(), then reports the outcome
// and the process's ids on stderr.
[[gnu::visibility("default")]]
void dbg_daemon_status()
{
	const char *terminal = ctermid(nullptr);
	const char *shown = terminal;
	// ctermid() gives a path, normally /dev/tty, even to a process without a controlling terminal;
	// only the open tells.
	const int fd = open_nointr(terminal, O_RDWR);
	if (fd < 0) {
		fprintf(stderr, "Could not open terminal %s. %s\n", terminal, strerror(errno));
		shown = "?";
	} else if (close(fd) != 0) {
		fprintf(stderr, "Could not close terminal %s. %s\n", terminal, strerror(errno));
	}
	const int pid = getpid();
	const int ppid = getppid();
	const int sid = getsid(0);
	const int pgid = getpgrp();
	fprintf(stderr,
	        "********************************************** Checking daemonization status:\n"
	        "PID  %d PPID  %d SID  %d PGID %d TTY %s\n\n",
	        pid, ppid, sid, pgid, shown);
}
