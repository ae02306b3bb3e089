// The PID file: its path, its lock, and how it is written, read and removed.
#ifndef KVOR_PIDFILE_H
#define KVOR_PIDFILE_H

#include "frame/frame.h"

// The path for name (null or "" gives /var/run/unknown.pid), in a buffer
// that the next call overwrites.
const char *pid_file_path(const char *name);
// flock() that waits about a second at most for an exclusive lock, and logs
// a failure; 0 or -1.
int flock_retry(int fd, int operation);

// The first integer of the file from its current offset, as "%d" would read
// it (white space, a sign, digits), when it is from 1 to INT_MAX; else -1.
// A failing read is captured in err when one is given.
int scan_recorded_pid(int fd, ErrnoScope *err);

// What the reader learnt of the file from the descriptor it read.
struct pid_file_facts {
	uid_t owner;
	bool plain; // a regular file with exactly one link
};
// Opens the PID file at path for reading: no symlink is followed, and a
// FIFO or a lease there makes no one wait.
int open_to_read(const char *path);

// The recorded id of a live process, or -1.
int read_running_pid();
// read_running_pid(), and what the file was (facts may be null).
int read_recorded_pid(pid_file_facts *facts);

// kvor_create_pid_file(); with refuse_running, a file that already names a
// live instance is left alone: -993, with *running that instance's id
// (-1 otherwise).
int create_pid_file(bool refuse_running, int *running);

void remove_pid_file();
// remove_pid_file() unless the file records another process: the removal
// registered for the end of the creating process.
void remove_own_pid_file();

#endif
