#include <sys/file.h>
#include <syslog.h>

#include "pidfile/pidfile.h"

void remove_pid_file()
{
	if (unlink(pid_file_path(daemon_name)) != 0)
		log_msg(LOG_ERR, "Failed to remove PID-file %s. %m", pid_file_path(daemon_name));
}

// A late exit must not take a successor's file, nor the file of a name
// switched to after creation: a file that records another process stays.
// The lock is held from the read to the unlink, so that no starter writes
// in between.
void remove_own_pid_file()
{
	Fd fd(open_to_read(pid_file_path(daemon_name)));
	if (!fd) {
		remove_pid_file();
		return;
	}
	flock_retry(fd.get(), LOCK_EX);
	const int pid = scan_recorded_pid(fd.get(), nullptr);
	if (pid <= 0 || pid == getpid())
		remove_pid_file();
	flock_retry(fd.get(), LOCK_UN);
}
