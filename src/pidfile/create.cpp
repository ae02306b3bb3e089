#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>

#include "internal.h"

namespace {

// Forked workers inherit the registration; only the registering process
// owns the file and removes it at exit.
void remove_pid_file_at_exit()
{
	if (getpid() == pid_file_owner)
		remove_pid_file();
}

// Opens, locks, writes and closes the file; returns the result code.
int write_pid_file(const char *path, ErrnoGuard &err)
{
	// No O_EXCL: a stale file is overwritten. O_NOFOLLOW refuses a planted symlink.
	Fd fd(open_retry(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
	Stream file(fd, "r+");
	if (!file) {
		err.capture();
		log_msg(LOG_ERR, "Cant create pid file %s. %m", path);
		return err.captured() == EEXIST ? KVOR_ERR_ALREADY_RUNNING : KVOR_ERR_PID_CREATE;
	}

	pid_file_owner = getpid();
	std::atexit(remove_pid_file_at_exit);
	flock_retry(file.fd(), LOCK_EX);
	std::setvbuf(file.get(), nullptr, _IONBF, 0);

	int result = KVOR_OK;
	const int written = std::fprintf(file.get(), "%d\n", pid_file_owner);
	if (written <= 0) {
		err.capture();
		log_msg(LOG_ERR, "Could not write PID to pid-file. %m");
		result = KVOR_ERR_PID_WRITE;
	} else {
		// Two starters both truncate at open, before either holds the lock; a
		// shorter line written last must not leave the longer one's tail behind.
		(void)ftruncate(file.fd(), written);
	}
	flock_retry(file.fd(), LOCK_UN);

	if (file.close() < 0) {
		err.capture();
		log_msg(LOG_ERR, "Failed to close pid-file. %m");
		result = KVOR_ERR_PID_CLOSE;
	}
	return result;
}

} // namespace

int kvor_create_pid_file()
{
	if (!has_daemon_name())
		return KVOR_ERR_PID_NAME;
	const char *path = pid_file_path(daemon_name);
	ErrnoGuard err;
	int result;
	{
		UmaskScope mask(0);
		result = write_pid_file(path, err);
	}
	err.leave(result);
	if (result != KVOR_OK)
		log_msg(LOG_ERR, "Could not create PID file %s: %s", path, std::strerror(errno));
	return result;
}
