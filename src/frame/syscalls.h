// The system-call layer under everything else: the errno rule, the
// descriptor holder and the calls retried while a signal interrupts them.
#ifndef KVOR_SYSCALLS_H
#define KVOR_SYSCALLS_H

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

// The errno rule, kept here and nowhere else. An operation that reports
// errno opens a scope where it begins, and a helper that must leave errno
// untouched opens one too; every other helper returns its result and leaves
// errno as its failing call left it. The owner calls capture() right after
// the call that failed; whichever way the scope is left, errno becomes the
// captured failure, or the caller's value when nothing (or 0) was captured.
class ErrnoScope {
public:
	ErrnoScope() : saved_(errno) {}
	~ErrnoScope() { errno = value(); }
	ErrnoScope(const ErrnoScope &) = delete;
	ErrnoScope &operator=(const ErrnoScope &) = delete;
	void capture() { captured_ = errno; }
	int captured() const { return captured_; }
	// errno as the scope will leave it.
	int value() const { return captured_ != 0 ? captured_ : saved_; }

private:
	int saved_;
	int captured_ = 0;
};

// A descriptor closed exactly once: by the holder, or by whoever takes it
// with release() to see what close() says.
class Fd {
public:
	explicit Fd(int fd) : fd_(fd) {}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	explicit operator bool() const { return fd_ >= 0; }
	int get() const { return fd_; }
	int release()
	{
		const int fd = fd_;
		fd_ = -1;
		return fd;
	}

private:
	int fd_;
};

// System calls repeated while a signal interrupts them; no policy, no log.
// The opens never return 0, 1 or 2: a caller that started with those
// closed must not find its PID file behind stdout.
int open_retry(const char *path, int flags, mode_t mode = 0);
int open_at_retry(int dirfd, const char *path, int flags, mode_t mode = 0);
ssize_t read_retry(int fd, void *buffer, size_t size);
int flock_once(int fd, int operation);
// One millisecond, resumed after each interruption for what is left of it.
void sleep_millisecond();

#endif
