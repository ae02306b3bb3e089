// SPDX-License-Identifier: MIT
#include <signal.h>
#include <string.h>
#include <syslog.h>

#include "pidfile/pidfile.h"
#include "process/process.h"

namespace {

constexpr int stop_polls = 1000;

int no_instance(int error)
{
	log_msg(LOG_WARNING, "Failed to kill daemon: %s", strerror(error));
	return KVOR_ERR_KILL;
}

int kill_failed()
{
	log_msg(LOG_ERR, "Failed call to kill() function. %m");
	return KVOR_ERR_UNEXPECTED;
}

// Who the stop acts for: the file counts as this user's (root: anyone's).
struct Verdict {
	bool judged; // the caller may signal other users' processes
	uid_t user;
};

bool may_kill(pid_t pid, int pidfd, const Verdict &v)
{
	return !v.judged || v.user == 0 || runs_as(pid, pidfd, v.user);
}

// Where there are no pidfds: by number, as the kernel allows.
int kill_by_number(pid_t pid, const Verdict &v)
{
	if (!may_kill(pid, -1, v))
		return no_instance(EPERM);
	if (kill(pid, SIGKILL) != 0)
		return errno == ESRCH ? KVOR_OK : kill_failed();
	for (int i = 0; i < stop_polls; ++i) {
		if (probe_process(pid) != 0) {
			if (errno != ESRCH)
				return kill_failed();
			remove_pid_file_if(pid);
			return KVOR_OK;
		}
		sleep_millisecond();
	}
	return no_instance(errno);
}

int wait_for_exit(int pidfd, pid_t pid)
{
	for (int i = 0; i < stop_polls; ++i) {
		const int gone = pidfd_exited(pidfd);
		if (gone < 0)
			return kill_failed();
		if (gone > 0) {
			remove_pid_file_if(pid);
			return KVOR_OK;
		}
		sleep_millisecond();
	}
	return no_instance(errno);
}

// A filter may pass pidfd_open and refuse pidfd_send_signal (before Linux
// 5.1 the kernel has neither): the signal goes by number, the pidfd still
// tells the wait when the process has exited. False with errno otherwise.
bool signalled_by_number(pid_t pid, int before)
{
	if (!call_missing(errno) || kill(pid, SIGKILL) != 0)
		return false;
	errno = before;
	return true;
}

// The pidfd pins the process: the owner read, the signal and the wait all
// concern the one it was opened on, whoever takes its id meanwhile.
int kill_recorded(pid_t pid, const Verdict &v)
{
	const int before = errno; // the wait's warning reports it, as it always did
	Fd pidfd(open_pidfd(pid));
	if (!pidfd) {
		if (errno == ESRCH)
			return KVOR_OK;
		if (!call_missing(errno)) // before Linux 5.3, or a seccomp filter
			return kill_failed();
		errno = before;
		return kill_by_number(pid, v);
	}
	const bool allowed = may_kill(pid, pidfd.get(), v);
	// Still running after the owner read: the uid read was its own.
	const int exited = pidfd_exited(pidfd.get());
	if (exited != 0)
		return exited > 0 ? KVOR_OK : kill_failed();
	if (!allowed)
		return no_instance(EPERM);
	if (kill_through_pidfd(pidfd.get()) != 0 && !signalled_by_number(pid, before))
		return errno == ESRCH ? KVOR_OK : kill_failed();
	return wait_for_exit(pidfd.get(), pid);
}

// A refusal reads as no instance, with the EPERM text.
pid_t refused()
{
	errno = EPERM;
	return -1;
}

// The recorded id, judged for a stopper that may signal anyone: the file is
// opened relative to its directory, which must be where it claims to be.
pid_t read_judged(Verdict *v)
{
	char path[1024];
	strcpy(path, pid_file_path(daemon_name));
	char *const slash = strrchr(path, '/');
	*slash = '\0';
	// /var/run itself (also named by ".") is root's whatever is mounted
	// there; only a service's own directory is judged for a mount over it.
	const bool own_device = strcmp(path, "/var/run") != 0 && strcmp(path, "/var/run/.") != 0;
	Fd dir(open_run_dir(path));
	if (!dir)
		return -1;
	RunDirFacts dir_facts{};
	if (!judge_run_dir(dir.get(), own_device, &dir_facts))
		return refused();
	PidFileFacts facts{};
	const pid_t pid = read_recorded_pid_at(dir.get(), slash + 1, &facts);
	if (pid <= 0)
		return facts.opened && !facts.regular ? refused() : -1;
	if (!file_counts_as(facts, dir_facts, &v->user))
		return refused();
	return pid;
}

} // namespace

int stop_running_daemon()
{
	// Without the name it was given, the stop would act on another file.
	if (lost_name_error != 0) {
		no_instance(lost_name_error);
		return KVOR_ERR_PID_NAME;
	}
	errno = 0;
	Verdict v{may_signal_any_user(), 0};
	const pid_t pid = v.judged ? read_judged(&v) : read_running_pid();
	if (pid <= 0)
		return no_instance(errno);
	return kill_recorded(pid, v);
}
