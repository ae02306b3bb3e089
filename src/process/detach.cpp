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

// The caller's SIGCHLD action and signal mask, saved as the detach replaces
// them and put back when the holder ends, so that a detach that fails
// leaves the caller as it was; the undoing calls' own failures are ignored.
class SavedSigchld {
public:
	SavedSigchld() = default;
	SavedSigchld(const SavedSigchld &) = delete;
	SavedSigchld &operator=(const SavedSigchld &) = delete;
	~SavedSigchld()
	{
		if (action_saved_)
			sigaction(SIGCHLD, &action_, nullptr);
		if (mask_saved_)
			sigprocmask(SIG_SETMASK, &mask_, nullptr);
	}
	bool install(const struct sigaction &action)
	{
		action_saved_ = sigaction(SIGCHLD, &action, &action_) == 0;
		return action_saved_;
	}
	bool unblock(const sigset_t &set)
	{
		mask_saved_ = sigprocmask(SIG_UNBLOCK, &set, &mask_) == 0;
		return mask_saved_;
	}
	// In the background the child puts the state back itself, each call
	// with its own failure, and nothing is undone after.
	void hand_over() { action_saved_ = mask_saved_ = false; }
	bool restore_action() const { return sigaction(SIGCHLD, &action_, nullptr) == 0; }
	bool restore_mask() const { return sigprocmask(SIG_SETMASK, &mask_, nullptr) == 0; }

private:
	struct sigaction action_ {};
	sigset_t mask_{};
	bool action_saved_ = false;
	bool mask_saved_ = false;
};

// The null device as glibc's daemon() accepts it; anything else at the path
// would receive the daemon's output. False with errno.
bool is_null_device(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return false;
	if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3))
		return true;
	errno = ENODEV;
	return false;
}

// A caller may have closed its standard streams; the redirection onto them
// must not overwrite the channel.
bool open_channel(Fd *read_end, Fd *write_end)
{
	int ends[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
		return false;
	read_end->reset(above_stdio(ends[0]));
	write_end->reset(above_stdio(ends[1]));
	return *read_end && *write_end;
}

// The caller's process ends here, once the child has said how the start
// went: 1 as well when the child ended without a word.
[[noreturn]] void await_report(int end)
{
	char outcome = 1;
	const ssize_t n = read_nointr(end, &outcome, 1);
	_exit(n == 1 && outcome == 0 ? 0 : 1);
}

// The child's half of what glibc's daemon() does after its fork. As there,
// a root the child cannot enter is no reason to fail.
bool enter_background(int nochdir, int null_fd)
{
	if (setsid() < 0)
		return false;
	if (nochdir == 0)
		[[maybe_unused]] const int ignored = chdir("/");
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
	sigset_t chld;
	SavedSigchld saved;

	// The set calls cannot fail with a valid signal number; each step still
	// has its own result and log line, so a broken libc says where.
	if (sigemptyset(&chld) != 0)
		return fail("Failed sigemptyset()");
	if (sigaddset(&chld, SIGCHLD) != 0)
		return fail("Failed sigaddset()");
	if (!saved.install(action))
		return fail("Failed sigaction()");
	if (!saved.unblock(chld))
		return fail("Failed sigprocmask()");

	// Everything that can fail for want of a descriptor fails here, in the
	// caller's own process, before anything is half done.
	Fd null_fd(noclose == 0 ? open_nointr("/dev/null", O_RDWR | O_CLOEXEC) : -1);
	if (noclose == 0 && (!null_fd || !is_null_device(null_fd.get())))
		return fail("Failed daemon()");
	Fd read_end(-1), write_end(-1);
	if (!open_channel(&read_end, &write_end))
		return fail("Failed daemon()");
	const pid_t pid = fork();
	if (pid < 0)
		return fail("Failed daemon()");
	if (pid > 0) {
		write_end.reset(-1);
		await_report(read_end.get());
	}
	read_end.reset(-1);
	report_end = write_end.release();
	if (!enter_background(nochdir, null_fd.get()))
		return fail("Failed daemon()");

	// The child is in the background now. Failures from here on are
	// reported from it and undo nothing: the caller's process is ending.
	saved.hand_over();
	// Every permission bit masked until the caller's own mask, if it gave
	// one, replaces it: nothing the daemon creates in between is readable.
	umask(0777);
	if (!saved.restore_action())
		return fail("Failed sigaction()");
	if (!saved.restore_mask())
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
	[[maybe_unused]] const ssize_t sent = send_nointr(report_end, &outcome, 1, MSG_NOSIGNAL);
	close(report_end);
	report_end = -1;
}
