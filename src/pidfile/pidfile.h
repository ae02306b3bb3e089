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
// openat() repeated while a signal interrupts it; like open_retry(), it
// never returns 0, 1 or 2.
int open_at_retry(int dirfd, const char *path, int flags, mode_t mode = 0);

// The first integer of the file from its current offset, as "%d" would read
// it (white space, a sign, digits), when it is from 1 to INT_MAX; else -1.
// A failing read is captured in err when one is given.
int scan_recorded_pid(int fd, ErrnoScope *err);
// "%d\n" of a positive id into out (12 bytes or more); returns the length.
size_t format_id(char *out, pid_t pid);

// What the reader learnt from the descriptor it opened, by fstat() at once.
struct pid_file_facts {
	bool opened = false; // the open succeeded (false: nothing below is set)
	bool regular = false;
	nlink_t links = 0;
	uid_t owner = 0;
	mode_t mode = 0; // st_mode
	dev_t dev = 0;
	ino_t ino = 0;
	// A regular file with exactly one link.
	bool plain() const { return opened && regular && links == 1; }
};
// Opens the PID file at path, relative to dirfd, for reading: no symlink is
// followed, and a FIFO or a lease there makes no one wait.
int open_to_read_at(int dirfd, const char *path);

// The recorded id of a live process, or -1. What is not a regular file is
// not read: -1 with the caller's errno, as for a file that will not open.
// facts may be null.
int read_recorded_pid_at(int dirfd, const char *path, pid_file_facts *facts);
// read_recorded_pid_at() for the stored name's path.
int read_recorded_pid(pid_file_facts *facts);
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

// kvor_create_pid_file(); with refuse_running, a file that already names a
// live instance is left alone: -993, with *running that instance's id
// (-1 otherwise).
int create_pid_file(bool refuse_running, int *running);

// Unlinks the stored name's PID file, logging a failure.
void remove_pid_file();
// Unlinks the stored name's PID file only while, under its lock, it records
// pid, nothing or garbage, and is still the file at the path; otherwise it
// stays, silently. A missing file or a symlink is unlinked unread, as by
// remove_pid_file(); a file that cannot be opened otherwise stays, and the
// failure is logged.
void remove_pid_file_if(pid_t pid);

#endif
