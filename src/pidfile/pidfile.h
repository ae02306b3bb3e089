// SPDX-License-Identifier: MIT
// The PID file: its path, its lock, and how it is written, read and removed.
#ifndef KVOR_PIDFILE_H
#define KVOR_PIDFILE_H

#include <sys/stat.h>

#include "frame/frame.h"

// The path for name (null or "" gives /var/run/unknown.pid), in a buffer
// that the next call overwrites.
const char *pid_file_path(const char *name);
// flock() that waits about a second at most for an exclusive lock, and logs
// a failure; 0 or -1.
int flock_retry(int fd, int operation);

// The exclusive lock on an open PID file, by flock_retry(), released with
// LOCK_UN when the holder ends. A lock that cannot be had is logged and the
// work goes on: it orders well-behaved writers and readers, nothing more.
class FileLock {
public:
	explicit FileLock(int fd);
	~FileLock() { unlock(); }
	FileLock(const FileLock &) = delete;
	FileLock &operator=(const FileLock &) = delete;
	// Unlocks now; a failure is logged and errno stays, as no operation
	// reports an unlock.
	void unlock();
	// For a file given up unwritten: its close drops the lock, one call fewer.
	void leave_to_close() { fd_ = -1; }

private:
	int fd_;
};

// What scan_recorded_pid() returns when the read itself failed.
constexpr int scan_read_failed = -2;
// Decimal digits as both readers of numbers take them, whatever the locale.
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first integer of the file from its current offset, as "%d" would read
// it (white space, a sign, digits), when it is from 1 to INT_MAX; else -1,
// or scan_read_failed with the read's errno.
int scan_recorded_pid(int fd);
// "%d\n" of a positive id into out (12 bytes or more); returns the length.
size_t format_id(char *out, pid_t pid);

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
// Fills facts for the open fd; false, with fstat's errno, when fstat cannot
// describe it, which leaves the file taken for no regular file.
bool describe_pid_file(int fd, PidFileFacts *facts);
// Opens the PID file at path, relative to dirfd, for reading: no symlink is
// followed, and a FIFO or a lease there makes no one wait.
int open_to_read_at(int dirfd, const char *path);
// open_to_read_at() for a name in the directory dirfd that must lie on that
// directory's file system and be no mount point, found without asking any
// other file system: openat2 where the kernel has it, else an O_PATH
// descriptor judged by statx and reopened through /proc/self/fd, so that a
// mount made after the judgement is never entered. -1 with errno: EXDEV for
// a mount point, another device, or no /proc to reopen through.
int open_within(int dirfd, const char *name);
// Closes fd, logging a failure; false with close's errno.
bool close_pid_file(int fd);

// The recorded id of a live process, or -1. What is not a regular file is
// not read: -1 with the caller's errno, as for a file that will not open.
// facts may be null.
int read_recorded_pid_at(int dirfd, const char *path, PidFileFacts *facts);
// read_recorded_pid_at() through open_within(); facts->mounted tells a
// refused open.
int read_recorded_pid_within(int dirfd, const char *name, PidFileFacts *facts);
// read_recorded_pid_at() for the stored name's path.
int read_recorded_pid(PidFileFacts *facts);
int read_running_pid();

// The decimal value of field ("Uid", "Threads": the name without its colon;
// the first number after it) in /proc/PID/status; false when it cannot be
// read. Leaves errno alone.
bool proc_status_field(pid_t pid, const char *field, unsigned long *value);
// The state letter of /proc/PID/stat, or '\0' when it cannot be read.
// Leaves errno alone.
char proc_state(pid_t pid);
// Whether every thread of pid has exited, so that only its zombie is left:
// /proc/PID/stat shows state Z and /proc/PID/status "Threads:\t1". False
// whenever /proc cannot tell. Leaves errno alone.
bool has_exited(pid_t pid);
// kill(pid, 0), with a zombie counted as gone (asked of a pidfd, or of
// has_exited() where pidfds cannot tell): 0 while the process lives, else -1
// with errno (ESRCH for a process gone or exited).
int probe_process(pid_t pid);
// Whether the id a PID file records (1 or more) is a running instance: 1
// counts unprobed, else probe_process(); false leaves the probe's errno.
bool is_running_instance(pid_t pid);

// kvor_create_pid_file(); with refuse_running, a file that already names a
// live instance is left alone and the refusal logged: -993.
// starter, when not 0, is the process that detached the caller: it awaits
// the caller's report and is no instance either.
int create_pid_file(bool refuse_running, pid_t starter = 0);
// Logs that pid already runs the daemon; returns -993.
int refuse_running_instance(pid_t pid);

// Unlinks the stored name's PID file, logging a failure.
void remove_pid_file();
// Unlinks the stored name's PID file only while, under its lock, it records
// pid, nothing or garbage, and is still the file at the path; otherwise it
// stays, silently. A symlink is unlinked unread, as by remove_pid_file(); a
// file that cannot be opened, a missing one too, stays, and the failure is
// logged.
void remove_pid_file_if(pid_t pid);
// remove_pid_file_if() for name in the judged directory dirfd: opened by
// open_within(), compared by statx, unlinked by unlinkat; path names it in
// the log. A file that will not open is never unlinked.
void remove_pid_file_within(int dirfd, const char *name, const char *path, pid_t pid);

#endif
