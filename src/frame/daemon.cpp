#include <syslog.h>

#include "internal.h"

namespace {

// A start request's result, and whether errno is the failing step's own.
struct Outcome {
	int result;
	bool step_errno;
};

Outcome fail_with_step_errno(int result) { return {result, true}; }

Outcome already_running(int pid)
{
	log_msg(LOG_ERR, "Daemon already running on PID %u", static_cast<unsigned>(pid));
	return {KVOR_ERR_ALREADY_RUNNING, false};
}

Outcome start(const mode_t *mask, const char *user, const char *group, int options)
{
	if ((options & KVOR_QUIET) != 0)
		quiet_flag = true;
	const bool have_mask = mask != nullptr;
	const mode_t mask_value = have_mask ? *mask : 0;
	if ((user == nullptr) != (group == nullptr))
		return {KVOR_ERR_USER_GROUP_PAIR, false};

	if ((options & KVOR_REFUSE_IF_RUNNING) != 0) {
		if (!has_daemon_name())
			return {KVOR_ERR_PID_NAME, false};
		const int pid = read_running_pid();
		if (pid >= 0)
			return already_running(pid);
	}

	if ((options & KVOR_NO_DETACH) == 0) {
		const int nochdir = options & KVOR_NO_CHDIR;
		const int noclose = (options & KVOR_NO_CLOSE) != 0 ? 1 : 0;
		if (detach_process(nochdir, noclose) < 0)
			return fail_with_step_errno(KVOR_ERR_FORK);
	}

	if (have_mask)
		umask(mask_value);

	if (user != nullptr) {
		const int r = kvor_set_uid_gid(user, group);
		if (r < 0)
			return fail_with_step_errno(r);
	}

	if ((options & KVOR_CREATE_PID_FILE) != 0) {
		// Checked again under the file's lock: two starters may both have
		// passed the check above before either wrote.
		int running;
		const int r = create_pid_file((options & KVOR_REFUSE_IF_RUNNING) != 0, &running);
		if (running > 0)
			return already_running(running);
		if (r < 0)
			return fail_with_step_errno(r);
	}

	log_msg(LOG_DEBUG, "Sucessfully started");
	return {KVOR_OK, false};
}

} // namespace

int kvor_daemon(const char *name, const mode_t *mask, const char *user, const char *group,
                int options, const char **error_text)
{
	const int entry_errno = errno;
	quiet_flag = false;
	errno = 0;
	store_daemon_name(name);

	Outcome outcome{};
	if ((options & KVOR_KILL_RUNNING) != 0)
		outcome = {stop_running_daemon(), false};
	else
		outcome = start(mask, user, group, options);

	if (!outcome.step_errno || errno == 0)
		errno = entry_errno;
	if (error_text != nullptr)
		*error_text = kvor_translated_error(outcome.result);
	return outcome.result;
}
