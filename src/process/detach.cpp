#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>

#include "process/process.h"

namespace {

// Around the fork SIGCHLD has this handler, unblocked, with SA_RESTART: the
// caller's own handler must not run in the middle of daemon(), SIG_IGN
// would change what waiting for a child means, and a delivery interrupts
// no call. The child gets the caller's disposition and mask back.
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

// Every message here reads "<what>. <the errno text>".
int fail(ErrnoScope *err, const char *what)
{
	err->capture();
	log_msg(LOG_ERR, "%s. %m", what);
	return -1;
}

void undo(const struct sigaction *previous_action, const sigset_t *previous_mask)
{
	sigaction(SIGCHLD, previous_action, nullptr);
	if (previous_mask != nullptr)
		sigprocmask(SIG_SETMASK, previous_mask, nullptr);
}

} // namespace

int detach_process(int nochdir, int noclose)
{
	ErrnoScope err;
	struct sigaction action {};
	action.sa_handler = sigchld_noop;
	action.sa_flags = SA_RESTART;
	struct sigaction previous_action {};
	sigset_t chld;
	sigset_t previous_mask;

	// These cannot fail with a valid signal number; each step still has its
	// own result and log line, so a broken libc says where.
	if (sigemptyset(&chld) != 0)
		return fail(&err, "Failed sigemptyset()");
	if (sigaddset(&chld, SIGCHLD) != 0)
		return fail(&err, "Failed sigaddset()");
	if (sigaction(SIGCHLD, &action, &previous_action) != 0)
		return fail(&err, "Failed sigaction()");
	if (sigprocmask(SIG_UNBLOCK, &chld, &previous_mask) != 0) {
		fail(&err, "Failed sigprocmask()");
		undo(&previous_action, nullptr);
		return -1;
	}
	if (daemon(nochdir, noclose) != 0) {
		fail(&err, "Failed daemon()");
		undo(&previous_action, &previous_mask);
		return -1;
	}

	// Only the detached child gets here. Failures from now on are reported
	// from it and undo nothing: the caller's process is already gone.
	// Every permission bit masked until the caller's own mask, if it gave
	// one, replaces it: nothing the daemon creates in between is readable.
	umask(0777);
	if (sigaction(SIGCHLD, &previous_action, nullptr) != 0)
		return fail(&err, "Failed sigaction()");
	if (sigprocmask(SIG_SETMASK, &previous_mask, nullptr) != 0)
		return fail(&err, "Failed sigprocmask()");
	for (const IgnoredSignal &s : job_control)
		if (signal(s.signo, SIG_IGN) == SIG_ERR)
			return fail(&err, s.what);
	return 0;
}
