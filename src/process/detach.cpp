// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>

#include "process/process.h"

namespace {

// The detached child's end of the report channel, until it has reported.
int report_end = -1;

// Installed, unblocked and with SA_RESTART around the fork, so that neither
// the caller's handler nor SIG_IGN's different meaning for children comes
// into detaching, and a delivery interrupts no call.
void sigchld_noop(int) {}

// The job-control signals a background process must not stop on.
struct IgnoredSignal {
	int signo;
	const char *what;
};
constexpr IgnoredSignal job_control[] = {
	{SIGTTOU, "Failed to ignore SIGTTOU"},
	{SIGTTIN, "Failed to ignore SIGTTIN"},
	{SIGTSTP, "Failed to ignore SIGTSTP"},
};

void undo(const struct sigaction *previous_action, const sigset_t *previous_mask)
{
	sigaction(SIGCHLD, previous_action, nullptr);
	if (previous_mask != nullptr)
		sigprocmask(SIG_SETMASK, previous_mask, nullptr);
}

// The null device as glibc's daemon() accepts it; anything else at the path
// would receive the daemon's output.
int open_null()
{
	const int fd = open_nointr("/dev/null", O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return -1;
	struct stat st;
	int error = ENODEV;
	if (fstat(fd, &st) != 0)
		error = errno;
	else if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3))
		return fd;
	close(fd);
	errno = error;
	return -1;
}

void close_channel(int ends[2])
{
	ErrnoScope keep;
	for (int i = 0; i < 2; ++i) {
		if (ends[i] >= 0)
			close(ends[i]);
		ends[i] = -1;
	}
}

// A caller may have closed its standard streams; the redirection onto them
// must not overwrite the channel.
bool open_channel(int ends[2])
{
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
		return false;
	ends[0] = above_stdio(ends[0]);
	ends[1] = above_stdio(ends[1]);
	if (ends[0] >= 0 && ends[1] >= 0)
		return true;
	close_channel(ends);
	return false;
}

// The caller's process ends here, once the child has said how the start
// went: 1 as well when the child ended without a word.
[[noreturn]] void await_report(int end)
{
	char outcome = 1;
	const ssize_t n = read_nointr(end, &outcome, 1);
	_exit(n == 1 && outcome == 0 ? 0 : 1);
}

// As in daemon(), a root the child cannot enter is no reason to fail.
void enter_root()
{
	ErrnoScope keep;
	[[maybe_unused]] const int ignored = chdir("/");
}

// The child's half of what glibc's daemon() does after its fork.
bool enter_background(int nochdir, int null_fd)
{
	if (setsid() < 0)
		return false;
	if (nochdir == 0)
		enter_root();
	if (null_fd < 0)
		return true;
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
		if (dup2(null_fd, fd) < 0)
			return false;
	return true;
}

} // namespace

int detach_process(int nochdir, int noclose)
{
	ErrnoScope err;
	// Every message here reads "<what>. <the errno text>": the failure is
	// captured, then logged while errno still holds it.
	const auto fail = [&err](const char *what) {
		err.capture();
		log_msg(LOG_ERR, "%s. %m", what);
		return -1;
	};
	struct sigaction action {};
	action.sa_handler = sigchld_noop;
	action.sa_flags = SA_RESTART;
	struct sigaction previous_action {};
	sigset_t chld;
	sigset_t previous_mask;

	// These cannot fail with a valid signal number; each step still has its
	// own result and log line, so a broken libc says where.
	if (sigemptyset(&chld) != 0)
		return fail("Failed sigemptyset()");
	if (sigaddset(&chld, SIGCHLD) != 0)
		return fail("Failed sigaddset()");
	if (sigaction(SIGCHLD, &action, &previous_action) != 0)
		return fail("Failed sigaction()");
	if (sigprocmask(SIG_UNBLOCK, &chld, &previous_mask) != 0) {
		fail("Failed sigprocmask()");
		undo(&previous_action, nullptr);
		return -1;
	}

	// Everything that can fail for want of a descriptor fails here, in the
	// caller's own process, before anything is half done.
	Fd null_fd(noclose == 0 ? open_null() : -1);
	int ends[2] = {-1, -1};
	pid_t pid = -1;
	if ((noclose == 0 && !null_fd) || !open_channel(ends) || (pid = fork()) < 0) {
		fail("Failed daemon()");
		close_channel(ends);
		undo(&previous_action, &previous_mask);
		return -1;
	}
	if (pid > 0) {
		close(ends[1]);
		await_report(ends[0]);
	}
	close(ends[0]);
	report_end = ends[1];
	if (!enter_background(nochdir, null_fd.get())) {
		fail("Failed daemon()");
		undo(&previous_action, &previous_mask);
		return -1;
	}

	// The child is in the background now. Failures from here on are
	// reported from it and undo nothing: the caller's process is ending.

	// Every permission bit masked until the caller's own mask, if it gave
	// one, replaces it: nothing the daemon creates in between is readable.
	umask(0777);
	if (sigaction(SIGCHLD, &previous_action, nullptr) != 0)
		return fail("Failed sigaction()");
	if (sigprocmask(SIG_SETMASK, &previous_mask, nullptr) != 0)
		return fail("Failed sigprocmask()");
	for (const IgnoredSignal &s : job_control)
		if (signal(s.signo, SIG_IGN) == SIG_ERR)
			return fail(s.what);
	return 0;
}

void report_start(bool succeeded)
{
	if (report_end < 0)
		return;
	ErrnoScope keep;
	// No one may be reading any more: MSG_NOSIGNAL drops the report without
	// a SIGPIPE, and the start's result stands either way.
	const char outcome = succeeded ? 0 : 1;
	ssize_t sent;
	do
		sent = send(report_end, &outcome, 1, MSG_NOSIGNAL);
	while (sent < 0 && errno == EINTR);
	close(report_end);
	report_end = -1;
}
