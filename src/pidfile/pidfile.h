// SPDX-License-Identifier: MIT
// The PID file as the entry point and process control see it: where it
// lies, what it records, and its creation and removal.
#ifndef KVOR_PIDFILE_H
#define KVOR_PIDFILE_H

#include <sys/stat.h>

#include "frame/frame.h"

// The path for name (null or "" gives /var/run/unknown.pid), in a buffer
// that the next call overwrites. An over-long name is cut at 1023 bytes.
const char *pid_file_path(const char *name);
// The same path taken apart where it ends: the directory in /var/run (""
// for /var/run itself) and the file's name in that directory. All three
// lie in buffers that the next call of either function overwrites.
struct PidFilePlace {
	const char *path;
	const char *dir;
	const char *file;
};
PidFilePlace pid_file_place(const char *name);

// What was learnt of an open PID file by fstat(), from the descriptor: the
// path may lead elsewhere by now.
struct PidFileFacts {
	bool opened = false; // the open succeeded (false: nothing below is set)
	bool mounted = false; // not opened: a mount point, or unreachable (EXDEV)
	bool regular = false;
	nlink_t links = 0;
	uid_t owner = 0;
	mode_t mode = 0; // st_mode
	dev_t dev = 0;
	ino_t ino = 0;
	off_t size = 0;
	// Why root may not write or trust the file: EINVAL for what is not a
	// regular file (a FIFO would take the id and block), EMLINK for a second
	// name (it would carry the id into another file); 0 otherwise.
	int refusal() const { return !regular ? EINVAL : links > 1 ? EMLINK : 0; }
	// A regular file with exactly one link.
	bool plain() const { return opened && refusal() == 0 && links == 1; }
};

// The recorded id of a live process in the stored name's PID file, or -1.
// What is not a regular file is not read: -1 with the caller's errno, as
// for a file that will not open.
int read_running_pid();
// The same for name in the directory dirfd, opened so that it must lie on
// that directory's file system and be no mount point, without asking any
// other file system; facts->mounted tells such a refused open.
int read_recorded_pid_within(int dirfd, const char *name, PidFileFacts *facts);

// The decimal value of field ("Uid", "Threads": the name without its colon;
// the first number after it) in /proc/PID/status; false when it cannot be
// read.
bool proc_status_field(pid_t pid, const char *field, unsigned long *value);
// kill(pid, 0), with a zombie counted as gone (asked of a pidfd, or of
// /proc where pidfds cannot tell): 0 while the process lives, else -1 with
// errno (ESRCH for a process gone or exited).
int probe_process(pid_t pid);

// kvor_create_pid_file(); with refuse_running, a file that already names a
// live instance is left alone and the refusal logged: -993.
// starter, when not 0, is the process that detached the caller: it awaits
// the caller's report and is no instance either.
int create_pid_file(bool refuse_running, pid_t starter = 0);
// Logs that pid already runs the daemon; returns -993.
int refuse_running_instance(pid_t pid);

// Unlinks the stored name's PID file only while, under its lock, it records
// pid, nothing or garbage, and is still the file at the path; otherwise it
// stays, silently. A symlink is unlinked unread; a file that cannot be
// opened, a missing one too, stays, and the failure is logged.
void remove_pid_file_if(pid_t pid);
// remove_pid_file_if() for name in the judged directory dirfd: opened as
// read_recorded_pid_within() opens it, compared by statx, unlinked by
// unlinkat; path names it in the log. A file that will not open is never
// unlinked.
void remove_pid_file_within(int dirfd, const char *name, const char *path, pid_t pid);

#endif
