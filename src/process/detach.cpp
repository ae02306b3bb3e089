#include <csignal>
#include <cstdlib>
#include <syslog.h>

#include "internal.h"

void sigchld_noop(int) {}

namespace {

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
int fail(ErrnoGuard &err, const char *what)
{
	err.capture();
	log_msg(LOG_ERR, "%s. %m", what);
	return err.leave(-1);
}

} // namespace

int detach_process(int nochdir, int noclose)
{
	ErrnoGuard err;
	struct sigaction action {};
	action.sa_handler = sigchld_noop;
	action.sa_flags = SA_RESTART;
	struct sigaction previous_action {};
	sigset_t chld;
	sigset_t previous_mask;

	if (sigemptyset(&chld) != 0)
		return fail(err, "Failed sigemptyset()");
	if (sigaddset(&chld, SIGCHLD) != 0)
		return fail(err, "Failed sigaddset()");
	if (sigaction(SIGCHLD, &action, &previous_action) != 0)
		return fail(err, "Failed sigaction()");
	if (sigprocmask(SIG_UNBLOCK, &chld, &previous_mask) != 0) {
		err.capture();
		log_msg(LOG_ERR, "Failed sigprocmask(). %m");
		sigaction(SIGCHLD, &previous_action, nullptr);
		return err.leave(-1);
	}
	if (daemon(nochdir, noclose) != 0) {
		err.capture();
		log_msg(LOG_ERR, "Failed daemon(). %m");
		sigaction(SIGCHLD, &previous_action, nullptr);
		sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
		return err.leave(-1);
	}

	// Only the detached child gets here. Failures from now on are reported
	// from it and undo nothing: the caller's process is already gone.
	umask(0777);
	if (sigaction(SIGCHLD, &previous_action, nullptr) != 0)
		return fail(err, "Failed sigaction()");
	if (sigprocmask(SIG_SETMASK, &previous_mask, nullptr) != 0)
		return fail(err, "Failed sigprocmask()");
	for (const IgnoredSignal &s : job_control)
		if (signal(s.signo, SIG_IGN) == SIG_ERR)
			return fail(err, s.what);
	return err.restore(0);
}
