#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>

#include "internal.h"

namespace {

// The first integer of the file, or -1 when there is none or it is not positive.
// Scanned wider than an int: "%d" would wrap 4294967298 onto process 2.
int scan_pid(FILE *file, ErrnoGuard &err)
{
	long long value = 0;
	int items;
	for (;;) {
		errno = 0;
		items = std::fscanf(file, "%lld", &value);
		if (items != EOF || errno != EINTR)
			break;
		clearerr(file);
	}
	if (items == 1)
		return value > 0 && value <= INT_MAX ? static_cast<int>(value) : -1;
	if (items == EOF && errno != 0)
		err.capture();
	return -1;
}

} // namespace

int read_running_pid()
{
	ErrnoGuard err;
	const char *path = pid_file_path(daemon_name);
	// O_NONBLOCK: a FIFO planted at the path must not hang the caller.
	Fd fd(open_retry(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
	if (!fd)
		return err.restore(-1);
	// A buffer of our own spares stdio's fstat and its heap allocation. It is
	// the size stdio would pick, so a hostile run of white space costs no
	// more reads than before. Declared first, it outlives the stream.
	char buffer[4096];
	Stream file(fd, "r");
	if (!file)
		return err.restore(-1);
	std::setvbuf(file.get(), buffer, _IOFBF, sizeof buffer);

	flock_retry(file.fd(), LOCK_EX);
	int pid = scan_pid(file.get(), err);
	flock_retry(file.fd(), LOCK_UN);
	if (file.close() < 0) {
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
