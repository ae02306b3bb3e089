// Shared internals: the module state, the internal operations and the small
// holders that make the errno, close and EINTR rules visible at each call.
#ifndef KVOR_INTERNAL_H
#define KVOR_INTERNAL_H

#include <cerrno>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

// Only the public functions leave the library; the version script agrees.
#pragma GCC visibility push(default)
#include "kvor.h"
#pragma GCC visibility pop

// Module state, process-wide and unlocked.
extern char *daemon_name;            // base name, heap-owned, never ""
extern bool quiet_flag;              // no syslog while set
extern char pid_path_buffer[1024];   // the last path built
extern pid_t pid_file_owner;         // process that registered the at-exit removal

void store_daemon_name(const char *name);
inline bool has_daemon_name() { return daemon_name != nullptr && *daemon_name != '\0'; }

// The only caller of syslog(): silent while quiet, errno left as it found it
// so that "%m" and the caller's errno handling both see the failure's value.
void log_msg(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

const char *pid_file_path(const char *name);
int flock_retry(int fd, int operation);
int read_running_pid();
void remove_pid_file();
// remove_pid_file() unless the file records another process: the removal at exit.
void remove_own_pid_file();

// What the reader learnt, from the descriptor it read, of the file itself.
struct pid_file_facts {
	uid_t owner;
	bool plain; // a regular file with exactly one link
};
// read_running_pid(), also telling what the file was (facts may be null).
int read_recorded_pid(pid_file_facts *facts);
// kvor_create_pid_file(); with refuse_running, a file that already names a
// live instance is left alone: -993, and *running is that instance's id.
int create_pid_file(bool refuse_running, int *running);

int detach_process(int nochdir, int noclose);
void sigchld_noop(int signo);
int stop_running_daemon();
bool may_signal_recorded(pid_t pid, const pid_file_facts &facts);

// Saves errno on entry; a failing call is captured at once, and the way out
// puts back the capture or, when there is none, the caller's value.
class ErrnoGuard {
public:
	ErrnoGuard() : saved_(errno) {}
	void capture() { captured_ = errno; }
	int captured() const { return captured_; }
	// errno = the captured failure, or the caller's when nothing was captured.
	int leave(int result) const
	{
		errno = captured_ != 0 ? captured_ : saved_;
		return result;
	}
	// errno = the caller's, whatever happened.
	int restore(int result) const
	{
		errno = saved_;
		return result;
	}

private:
	int saved_;
	int captured_ = 0;
};

// A descriptor closed exactly once, unless handed on with release().
class Fd {
public:
	explicit Fd(int fd) : fd_(fd) {}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd()
	{
		if (fd_ >= 0)
			::close(fd_);
	}
	explicit operator bool() const { return fd_ >= 0; }
	int get() const { return fd_; }
	int release()
	{
		int fd = fd_;
		fd_ = -1;
		return fd;
	}

private:
	int fd_;
};

// Sets the file-creation mask for a scope and puts the old one back.
class UmaskScope {
public:
	explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
	UmaskScope(const UmaskScope &) = delete;
	UmaskScope &operator=(const UmaskScope &) = delete;
	~UmaskScope() { ::umask(previous_); }

private:
	mode_t previous_;
};

// open() repeated while a signal interrupts it. The descriptor is never 0, 1
// or 2: a caller that started with those closed must not find its PID file
// behind stdout.
int open_retry(const char *path, int flags, mode_t mode = 0);
// read() repeated while a signal interrupts it.
ssize_t read_retry(int fd, void *buffer, size_t size);
// The first integer of the file from its current offset, as "%d" would read
// it (white space, a sign, digits), when it is from 1 to INT_MAX; else -1.
// A failing read is captured in err. Reads through a small fixed buffer,
// whatever the file holds.
int scan_recorded_pid(int fd, ErrnoGuard *err);
// nanosleep() that resumes an interrupted sleep for the time that remained.
void sleep_full(timespec request);
inline constexpr timespec one_millisecond{0, 1000000};

#endif
