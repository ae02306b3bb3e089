// SPDX-License-Identifier: MIT
// The system-call layer under everything else: the errno rule, the
// descriptor holder and the calls retried while a signal interrupts them.
#ifndef KVOR_SYSCALLS_H
#define KVOR_SYSCALLS_H

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// The errno rule, kept here and nowhere else. A scope opens where an
// operation that reports errno begins (the exports, flock_retry, the PID
// file's creation and read, the detach) and in the helpers that keep the
// caller's errno (the log gate, the name's store, an unlock, a cut-back,
// the starter's report, the stop's directory judgement) or report their
// own failure alone (the descriptor move); every other helper leaves errno
// as its failing call left it, for its caller to capture() at once.
// Whichever way a scope is left, errno becomes the captured failure, or the
// value on entry when nothing (or 0) was captured.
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
	// Holds fd from now on, closing the one held before.
	void reset(int fd)
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = fd;
	}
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
int open_nointr(const char *path, int flags, mode_t mode = 0);
int openat_nointr(int dirfd, const char *path, int flags, mode_t mode = 0);
ssize_t read_nointr(int fd, void *buffer, size_t size);
int flock_nointr(int fd, int operation);
ssize_t pwrite_nointr(int fd, const void *buffer, size_t size, off_t offset);
ssize_t send_nointr(int fd, const void *buffer, size_t size, int flags);
// poll() of one descriptor.
int poll_nointr(int fd, short events, int timeout);
// One millisecond, resumed after each interruption for what is left of it.
void sleep_millisecond();
// fd itself when it is above the standard streams, else a close-on-exec
// copy above them (fd closed); -1 with the move's errno, and errno
// untouched on success.
int above_stdio(int fd);

// statx (Linux 4.11) as the kernel answers it: glibc's statx() emulates a
// missing call and refuses AT_STATX_DONT_SYNC there, so its ENOSYS would
// never reach a fallback. 0, or -1 with errno (ENOSYS before 4.11, EPERM
// from a seccomp filter).
int statx_kernel(int dirfd, const char *path, int flags, unsigned mask, struct statx *out);
// Whether a failed call's errno says the kernel lacks it or a filter
// refuses it, so that the older way is the answer.
inline bool call_missing(int error) { return error == ENOSYS || error == EPERM; }

// What statx tells of a node without asking its file system anything.
struct NodeFacts {
	unsigned dev_major, dev_minor;
	unsigned long long ino;
	uid_t owner;
	mode_t mode;
	bool mount_root; // the root of a mount (Linux 5.8; false where it cannot tell)
	bool same_device(const NodeFacts &other) const
	{
		return dev_major == other.dev_major && dev_minor == other.dev_minor;
	}
};
// statx of path relative to dirfd with AT_STATX_DONT_SYNC, so that a FUSE
// server is asked nothing; fstatat (which may ask it) where statx is
// missing or refused. false with errno.
bool node_at(int dirfd, const char *path, int flags, NodeFacts *out);

// openat2 (Linux 5.6) with RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS: path,
// relative to dirfd, resolved without crossing a mount or following a
// symlink, retried while a signal interrupts it, never below 3. -1 with
// errno (ENOSYS before 5.6, EPERM from a seccomp filter, EXDEV at a mount,
// ELOOP at a symlink).
int openat_in_mount(int dirfd, const char *path, int flags);

// Pidfds (Linux 5.3): a handle on one process that its id's reuse cannot
// redirect. open_pidfd() gives -1 with errno (ENOSYS before 5.3, EPERM from
// a seccomp filter, ESRCH for a process gone).
int open_pidfd(pid_t pid);
// SIGKILL through the pidfd; 0 or -1 with errno.
int kill_through_pidfd(int pidfd);
// 1 when every thread of the process has exited, 0 while it runs, -1 with errno.
int pidfd_exited(int pidfd);

#endif
