// SPDX-License-Identifier: MIT
// The entry point: a start request runs through the PID file and process
// control in their fixed order, and a stop request is handed over whole.
#include <syslog.h>
#include <sys/stat.h>

#include "frame/frame.h"
#include "pidfile/pidfile.h"
#include "process/process.h"

namespace {

// The option bits of a start request, read once.
struct StartRequest {
	bool quiet;
	bool refuse_running;
	bool detach;
	int nochdir;
	int noclose;
	bool create_pid_file;
	const mode_t *mask;
	const char *user;
	const char *group;
};

StartRequest start_request(const mode_t *mask, const char *user, const char *group, int options)
{
	return {
		(options & KVOR_QUIET) != 0,
		(options & KVOR_REFUSE_IF_RUNNING) != 0,
		(options & KVOR_NO_DETACH) == 0,
		options & KVOR_NO_CHDIR,
		(options & KVOR_NO_CLOSE) != 0 ? 1 : 0,
		(options & KVOR_CREATE_PID_FILE) != 0,
		mask,
		user,
		group,
	};
}

// What is decided in the caller's own process before anything changes.
int check_start(const StartRequest &r)
{
	if ((r.user == nullptr) != (r.group == nullptr))
		return KVOR_ERR_USER_GROUP_PAIR;
	if (!r.refuse_running)
		return KVOR_OK;
	if (!has_daemon_name())
		return KVOR_ERR_PID_NAME;
	// A stale file may name the caller itself (the same id after a restart,
	// or pid 1 in a container): that is no instance, as at creation.
	const int pid = read_running_pid();
	return pid >= 0 && pid != getpid() ? refuse_running_instance(pid) : KVOR_OK;
}

// The steps that change the process; a failure leaves its step's errno.
int run_start(const StartRequest &r, mode_t mask)
{
	// The caller's process waits for the daemon's report: a file that names
	// it, as the early check passed, names no instance at creation either.
	const pid_t starter = r.detach ? getpid() : 0;
	if (r.detach && detach_process(r.nochdir, r.noclose) < 0)
		return KVOR_ERR_FORK;
	if (r.mask != nullptr)
		umask(mask);
	if (r.user != nullptr) {
		if (const int result = kvor_set_uid_gid(r.user, r.group); result < 0)
			return result;
	}
	// With a refusal the creation checks again under the file's lock: two
	// starters may both have passed the early check before either wrote.
	if (r.create_pid_file) {
		if (const int result = create_pid_file(r.refuse_running, starter); result < 0)
			return result;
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
		store_daemon_name(name);
		if ((options & KVOR_KILL_RUNNING) != 0) {
			result = stop_running_daemon();
		} else {
			// Quiet governs start requests only: a stop always logs.
			const StartRequest request = start_request(mask, user, group, options);
			quiet_flag = request.quiet;
			const mode_t mask_value = mask != nullptr ? *mask : 0;
			// Each step saves this 0 as its caller's errno, so a failing step
			// that sets none leaves 0, and the scope puts back the entry value.
			errno = 0;
			result = check_start(request);
			if (result == KVOR_OK) {
				result = run_start(request, mask_value);
				if (result < 0)
					err.capture();
			}
		}
	}
	if (error_text != nullptr)
		*error_text = kvor_translated_error(result);
	report_start(result >= 0);
	return result;
}
