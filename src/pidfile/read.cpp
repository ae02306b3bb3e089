#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>

#include "pidfile/pidfile.h"

namespace {

// From the descriptor, not the path: the path may lead elsewhere by now.
pid_file_facts facts_of(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return {0, false};
	return {st.st_uid, S_ISREG(st.st_mode) && st.st_nlink == 1};
}

} // namespace

int open_to_read(const char *path)
{
	return open_retry(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

int read_recorded_pid(pid_file_facts *facts)
{
	ErrnoScope err;
	const char *path = pid_file_path(daemon_name);
	// A file that cannot be opened records no instance; its errno is not
	// the caller's concern.
	Fd fd(open_to_read(path));
	if (!fd)
		return -1;

	// Exclusive, not shared: a writer holds the lock from its cut to its
	// last byte, and a reader waits for all of it. A lock that cannot be
	// had is logged and the read goes on: the lock is advice, not a gate.
	flock_retry(fd.get(), LOCK_EX);
	const int pid = scan_recorded_pid(fd.get(), &err);
	if (facts != nullptr)
		*facts = facts_of(fd.get());
	flock_retry(fd.get(), LOCK_UN);
	if (close(fd.release()) != 0) {
		err.capture();
		log_msg(LOG_ERR, "Failed to close pid-file. %m");
	}

	// 1 is init, which never ends: a probe would tell nothing, and one from a
	// caller that is not root would be refused. Any failing probe, EPERM for
	// another user's process included, means no instance we can speak for.
	if (pid > 1 && kill(pid, 0) != 0) {
		err.capture();
		return -1;
	}
	return pid;
}

int read_running_pid() { return read_recorded_pid(nullptr); }
