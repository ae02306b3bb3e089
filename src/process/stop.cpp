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

// Where the judged stop found its file: /var/run, the run directory opened
// relative to it (or /var/run itself), and the file's name in that.
struct Found {
	Fd var_run{-1};
	Fd own_dir{-1};
	char path[1024]; // the file's path, cut at its last slash
	const char *name = nullptr;
	int dir() const { return own_dir ? own_dir.get() : var_run.get(); }
};

// The judged stop removes the file through the directory it judged, never
// by walking the path again: a mount made since is not entered.
void remove_after_kill(pid_t pid, const Found *found)
{
	if (found == nullptr) {
		remove_pid_file_if(pid);
		return;
	}
	remove_pid_file_within(found->dir(), found->name, pid_file_path(daemon_name), pid);
}

// Where there are no pidfds: by number, as the kernel allows.
int kill_by_number(pid_t pid, const Verdict &v, const Found *found)
{
	if (!may_kill(pid, -1, v))
		return no_instance(EPERM);
	if (kill(pid, SIGKILL) != 0)
		return errno == ESRCH ? KVOR_OK : kill_failed();
	for (int i = 0; i < stop_polls; ++i) {
		if (probe_process(pid) != 0) {
			if (errno != ESRCH)
				return kill_failed();
			remove_after_kill(pid, found);
			return KVOR_OK;
		}
		sleep_millisecond();
	}
	return no_instance(errno);
}

int wait_for_exit(int pidfd, pid_t pid, const Found *found)
{
	for (int i = 0; i < stop_polls; ++i) {
		const int gone = pidfd_exited(pidfd);
		if (gone < 0)
			return kill_failed();
		if (gone > 0) {
			remove_after_kill(pid, found);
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
int kill_recorded(pid_t pid, const Verdict &v, const Found *found)
{
	const int before = errno; // the wait's warning reports it, as it always did
	Fd pidfd(open_pidfd(pid));
	if (!pidfd) {
		if (errno == ESRCH)
			return KVOR_OK;
		if (!call_missing(errno)) // before Linux 5.3, or a seccomp filter
			return kill_failed();
		errno = before;
		return kill_by_number(pid, v, found);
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
	return wait_for_exit(pidfd.get(), pid, found);
}

// A refusal reads as no instance, with the EPERM text.
pid_t refused()
{
	errno = EPERM;
	return -1;
}

// The recorded id, judged for a stopper that may signal anyone: the run
// directory is opened relative to /var/run and the file relative to the
// directory, which must be where it claims to be, and the file no mount.
pid_t read_judged(Verdict *v, Found *found)
{
	char *const path = found->path;
	strcpy(path, pid_file_path(daemon_name));
	char *const slash = strrchr(path, '/');
	*slash = '\0';
	found->name = slash + 1;
	const char *const dir_name = slash - path > 8 ? path + 9 : ""; // after "/var/run/"
	found->var_run.reset(open_var_run());
	// /var/run itself (also named by ".") and /var ("..") are root's
	// whatever is mounted there; only a service's own directory is judged
	// for a mount over it.
	const bool own_device = strcmp(dir_name, ".") != 0 && strcmp(dir_name, "..") != 0;
	if (found->var_run && *dir_name != '\0')
		found->own_dir.reset(open_run_dir_at(found->var_run.get(), dir_name));
	if (!found->var_run || (*dir_name != '\0' && !found->own_dir))
		return -1;
	RunDirFacts dir_facts{};
	const int parent = found->own_dir && own_device ? found->var_run.get() : -1;
	if (!judge_run_dir(found->dir(), parent, &dir_facts))
		return refused();
	PidFileFacts facts{};
	const pid_t pid = read_recorded_pid_within(found->dir(), found->name, &facts);
	if (pid <= 0)
		return facts.mounted || (facts.opened && !facts.regular) ? refused() : -1;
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
	Found found;
	const pid_t pid = v.judged ? read_judged(&v, &found) : read_running_pid();
	if (pid <= 0)
		return no_instance(errno);
	return kill_recorded(pid, v, v.judged ? &found : nullptr);
}
