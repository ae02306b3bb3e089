// SPDX-License-Identifier: MIT
#include <signal.h>
#include <string.h>
#include <syslog.h>

#include "pidfile/pidfile.h"
#include "process/process.h"

namespace {

constexpr int stop_polls = 1000;

// The warning of a stop that stopped nothing, whether nothing was recorded,
// the file was refused or the wait ran out; error gives its text.
int not_stopped(int error)
{
	log_msg(LOG_WARNING, "Failed to kill daemon: %s", strerror(error));
	return KVOR_ERR_KILL;
}

int kill_failed()
{
	log_msg(LOG_ERR, "Failed call to kill() function. %m");
	return KVOR_ERR_UNEXPECTED;
}

// Who the stop acts for.
struct Verdict {
	bool judges_file; // the stopper may signal anyone, so the file must earn its trust
	uid_t user;       // whose processes a judged file may name; 0: anyone's
};

bool may_kill(pid_t pid, int pidfd, const Verdict &v)
{
	return !v.judges_file || v.user == 0 || runs_as(pid, pidfd, v.user);
}

// What the read found: the recorded id (none when 0 or less), and the errno
// the read left, which the warning reports when nothing is stopped.
struct Recorded {
	pid_t pid;
	int error;
};

// Where the judged stop found its file: /var/run, the run directory opened
// relative to it (or /var/run itself), and the file's place.
struct Found {
	Fd var_run{-1};
	Fd own_dir{-1};
	PidFilePlace place{};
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
	remove_pid_file_within(found->dir(), found->place.file, found->place.path, pid);
}

// 1 once the process has gone, 0 while it runs, -1 with errno when that
// cannot be told.
using Gone = int (*)(pid_t pid, int pidfd);

int gone_by_number(pid_t pid, int)
{
	if (probe_process(pid) == 0)
		return 0;
	return errno == ESRCH ? 1 : -1;
}

int gone_by_pidfd(pid_t, int pidfd) { return pidfd_exited(pidfd); }

int wait_for_exit(const Recorded &r, int pidfd, Gone gone, const Found *found)
{
	for (int i = 0; i < stop_polls; ++i) {
		const int g = gone(r.pid, pidfd);
		if (g < 0)
			return kill_failed();
		if (g > 0) {
			remove_after_kill(r.pid, found);
			return KVOR_OK;
		}
		sleep_millisecond();
	}
	return not_stopped(r.error);
}

// Where there are no pidfds: by number, as the kernel allows.
int kill_by_number(const Recorded &r, const Verdict &v, const Found *found)
{
	if (!may_kill(r.pid, -1, v))
		return not_stopped(EPERM);
	if (kill(r.pid, SIGKILL) != 0)
		return errno == ESRCH ? KVOR_OK : kill_failed();
	return wait_for_exit(r, -1, gone_by_number, found);
}

// A filter may pass pidfd_open and refuse pidfd_send_signal (before Linux
// 5.1 the kernel has neither): the signal goes by number, the pidfd still
// tells the wait when the process has exited. False with errno otherwise.
bool signalled_by_number(pid_t pid) { return call_missing(errno) && kill(pid, SIGKILL) == 0; }

// The pidfd pins the process: the owner read, the signal and the wait all
// concern the one it was opened on, whoever takes its id meanwhile.
int kill_recorded(const Recorded &r, const Verdict &v, const Found *found)
{
	Fd pidfd(open_pidfd(r.pid));
	if (!pidfd) {
		if (errno == ESRCH)
			return KVOR_OK;
		if (!call_missing(errno)) // before Linux 5.3, or a seccomp filter
			return kill_failed();
		return kill_by_number(r, v, found);
	}
	const bool allowed = may_kill(r.pid, pidfd.get(), v);
	// Still running after the owner read: the uid read was its own.
	const int exited = pidfd_exited(pidfd.get());
	if (exited != 0)
		return exited > 0 ? KVOR_OK : kill_failed();
	if (!allowed)
		return not_stopped(EPERM);
	if (kill_through_pidfd(pidfd.get()) != 0 && !signalled_by_number(r.pid))
		return errno == ESRCH ? KVOR_OK : kill_failed();
	return wait_for_exit(r, pidfd.get(), gone_by_pidfd, found);
}

// A refusal reads as no instance, with the EPERM text.
constexpr Recorded refused{-1, EPERM};

enum class RunDir { judged, missing, refused };

// The run directory, opened relative to /var/run, which must be where it
// claims to be. A directory that will not open reads as a missing file, so
// errno stays as the stop set it for the read.
RunDir find_run_dir(Found *found, RunDirFacts *facts)
{
	ErrnoScope keep;
	found->place = pid_file_place(daemon_name);
	const char *const dir_name = found->place.dir;
	found->var_run.reset(open_var_run());
	if (found->var_run && *dir_name != '\0')
		found->own_dir.reset(open_run_dir_at(found->var_run.get(), dir_name));
	if (!found->var_run || (*dir_name != '\0' && !found->own_dir))
		return RunDir::missing;
	// /var/run itself (also named by ".") and /var ("..") are root's
	// whatever is mounted there; only a service's own directory is judged
	// for a mount over it.
	const bool own_device = strcmp(dir_name, ".") != 0 && strcmp(dir_name, "..") != 0;
	const int parent = found->own_dir && own_device ? found->var_run.get() : -1;
	return judge_run_dir(found->dir(), parent, facts) ? RunDir::judged : RunDir::refused;
}

// The recorded id, judged for a stopper that may signal anyone: the file is
// opened relative to the judged directory, and must be no mount.
Recorded read_judged(Verdict *v, Found *found)
{
	RunDirFacts dir_facts{};
	const RunDir dir = find_run_dir(found, &dir_facts);
	if (dir == RunDir::missing)
		return {-1, errno};
	if (dir == RunDir::refused)
		return refused;
	PidFileFacts facts{};
	const Recorded r{read_recorded_pid_within(found->dir(), found->place.file, &facts), errno};
	if (r.pid <= 0)
		return facts.mounted || (facts.opened && !facts.regular) ? refused : r;
	if (!file_counts_as(facts, dir_facts, &v->user))
		return refused;
	return r;
}

} // namespace

int stop_running_daemon()
{
	// Without the name it was given, the stop would act on another file.
	if (lost_name_error != 0) {
		not_stopped(lost_name_error);
		return KVOR_ERR_PID_NAME;
	}
	Verdict v{may_signal_any_user(), 0};
	// The read reports this 0 when it captures nothing: a warning that reads
	// "Success" means no instance is recorded.
	errno = 0;
	Found found;
	const Recorded r = v.judges_file ? read_judged(&v, &found) : Recorded{read_running_pid(), errno};
	if (r.pid <= 0)
		return not_stopped(r.error);
	return kill_recorded(r, v, v.judges_file ? &found : nullptr);
}
