// The entry point, and the one file of the frame that builds on the layers
// above it: it runs a start request through the PID file and process
// control in their fixed order, or hands a stop request over.
#include <syslog.h>
#include <sys/stat.h>

#include "frame/frame.h"
#include "pidfile/pidfile.h"
#include "process/process.h"

namespace {

// A failing detach, switch or creation leaves its own errno (the caller's
// when it set none); every other result leaves the caller's.
int start(const mode_t *mask, const char *user, const char *group, int options, ErrnoScope *err)
{
	// Quiet governs start requests only: a stop always logs.
	if ((options & KVOR_QUIET) != 0)
		quiet_flag = true;
	const bool have_mask = mask != nullptr;
	const mode_t mask_value = have_mask ? *mask : 0;
	if ((user == nullptr) != (group == nullptr))
		return KVOR_ERR_USER_GROUP_PAIR;

	if ((options & KVOR_REFUSE_IF_RUNNING) != 0) {
		if (!has_daemon_name())
			return KVOR_ERR_PID_NAME;
		const int pid = read_running_pid();
		if (pid >= 0)
			return refuse_running_instance(pid);
	}

	if ((options & KVOR_NO_DETACH) == 0) {
		const int nochdir = options & KVOR_NO_CHDIR;
		const int noclose = (options & KVOR_NO_CLOSE) != 0 ? 1 : 0;
		if (detach_process(nochdir, noclose) < 0) {
			err->capture();
			return KVOR_ERR_FORK;
		}
	}

	if (have_mask)
		umask(mask_value);

	if (user != nullptr) {
		const int r = kvor_set_uid_gid(user, group);
		if (r < 0) {
			err->capture();
			return r;
		}
	}

	if ((options & KVOR_CREATE_PID_FILE) != 0) {
		// Checked again under the file's lock: two starters may both have
		// passed the check above before either wrote. A refusal leaves the 0
		// set on entry, so its capture keeps the caller's errno.
		const int r = create_pid_file((options & KVOR_REFUSE_IF_RUNNING) != 0);
		if (r < 0) {
			err->capture();
			return r;
		}
	}

	log_msg(LOG_DEBUG, "Sucessfully started");
	return KVOR_OK;
}

} // namespace

[[gnu::visibility("default")]]
int kvor_daemon(const char *name, const mode_t *mask, const char *user, const char *group,
                int options, const char **error_text)
{
	int result;
	{
		ErrnoScope err;
		quiet_flag = false;
		// Each step saves this 0 as its caller's errno, so a failing step
		// that sets none leaves 0, and the scope puts back the entry value.
		errno = 0;
		store_daemon_name(name);
		if ((options & KVOR_KILL_RUNNING) != 0)
			result = stop_running_daemon();
		else
			result = start(mask, user, group, options, &err);
	}
	if (error_text != nullptr)
		*error_text = kvor_translated_error(result);
	report_start(result >= 0);
	return result;
}
