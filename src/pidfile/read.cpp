#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>

#include "pidfile/pidfile.h"

namespace {

// From the descriptor, not the path: the path may lead elsewhere by now.
// A descriptor that fstat() cannot describe is taken for no regular file.
pid_file_facts facts_of(int fd)
{
	pid_file_facts facts;
	facts.opened = true;
	struct stat st;
	if (fstat(fd, &st) != 0)
		return facts;
	facts.regular = S_ISREG(st.st_mode);
	facts.links = st.st_nlink;
	facts.owner = st.st_uid;
	facts.mode = st.st_mode;
	facts.dev = st.st_dev;
	facts.ino = st.st_ino;
	return facts;
}

} // namespace

int read_recorded_pid_at(int dirfd, const char *path, pid_file_facts *facts)
{
	ErrnoScope err;
	pid_file_facts own;
	pid_file_facts &seen = facts != nullptr ? *facts : own;
	seen = {};
	// A file that cannot be opened records no instance; its errno is not
	// the caller's concern.
	Fd fd(open_to_read_at(dirfd, path));
	if (!fd)
		return -1;
	// A FIFO kept full by writers would never end the read, and a device
	// has no business here: only a regular file is read.
	seen = facts_of(fd.get());
	if (!seen.regular)
		return -1;

	// Exclusive, not shared: a writer holds the lock from its cut to its
	// last byte, and a reader waits for all of it. A lock that cannot be
	// had is logged and the read goes on: the lock is advice, not a gate.
	flock_retry(fd.get(), LOCK_EX);
	const int pid = scan_recorded_pid(fd.get(), &err);
	flock_retry(fd.get(), LOCK_UN);
	if (close(fd.release()) != 0) {
		err.capture();
		log_msg(LOG_ERR, "Failed to close pid-file. %m");
	}

	// 1 is init, which never ends: a probe would tell nothing, and one from a
	// caller that is not root would be refused. Any failing probe, EPERM for
	// another user's process included, means no instance we can speak for.
	if (pid > 1 && probe_process(pid) != 0) {
		err.capture();
		return -1;
	}
	return pid;
}

int read_recorded_pid(pid_file_facts *facts)
{
	return read_recorded_pid_at(AT_FDCWD, pid_file_path(daemon_name), facts);
}

int read_running_pid() { return read_recorded_pid(nullptr); }
