#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>

#include "internal.h"

namespace {

// From the descriptor, not the path: the path may lead elsewhere by now.
pid_file_facts facts_of(int fd)
{
	struct stat st;
	if (::fstat(fd, &st) != 0)
		return {0, false};
	return {st.st_uid, S_ISREG(st.st_mode) && st.st_nlink == 1};
}

} // namespace

int read_recorded_pid(pid_file_facts *facts)
{
	ErrnoGuard err;
	const char *path = pid_file_path(daemon_name);
	// O_NONBLOCK: a FIFO planted at the path must not hang the caller.
	Fd fd(open_retry(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
	if (!fd)
		return err.restore(-1);

	flock_retry(fd.get(), LOCK_EX);
	int pid = scan_recorded_pid(fd.get(), &err);
	if (facts != nullptr)
		*facts = facts_of(fd.get());
	flock_retry(fd.get(), LOCK_UN);
	if (::close(fd.release()) != 0) {
		err.capture();
		log_msg(LOG_ERR, "Failed to close pid-file. %m");
	}

	// 1 is taken as recorded without a probe; any failing probe, EPERM for
	// another user's process included, means no instance we can speak for.
	if (pid > 1 && ::kill(pid, 0) != 0) {
		err.capture();
		pid = -1;
	}
	return err.leave(pid);
}

int read_running_pid() { return read_recorded_pid(nullptr); }
