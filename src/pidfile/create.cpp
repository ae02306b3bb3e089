// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "pidfile/file.h"

namespace {

pid_t pid_file_owner; // the process that registered the removal at exit

// Forked workers inherit the registration; only the registering process
// owns the file and removes it at exit.
void remove_pid_file_at_exit()
{
	if (getpid() == pid_file_owner)
		remove_pid_file_if(pid_file_owner);
}

// Logs the failure whose errno is current and returns its result.
int fail_creation(const char *path)
{
	// Without O_EXCL the open does not report EEXIST; a file system that
	// does still gets the refusal's result.
	const int result = errno == EEXIST ? KVOR_ERR_ALREADY_RUNNING : KVOR_ERR_PID_CREATE;
	log_msg(LOG_ERR, "Cant create pid file %s. %m", path);
	return result;
}

// Opens the file at path to write it, without following a symlink and
// without waiting on a lease or a FIFO; -1 with errno.
int open_to_write(const char *path)
{
	// No O_TRUNC and no O_EXCL: a stale file is reused, but cut only once it
	// has passed the checks and the lock is held.
	return open_nointr(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
}

// Root must not write through whatever the run directory's owner put at the
// path; false with errno when the file is refused or cannot be described.
bool check_plain(int fd, PidFileFacts *facts)
{
	if (!describe_pid_file(fd, facts))
		return false;
	const int refusal = facts->refusal();
	if (refusal == 0)
		return true;
	errno = refusal;
	return false;
}

// The id the file already records, when that process lives and is neither
// the caller nor its starter; 0 otherwise.
pid_t live_instance(int fd, pid_t starter)
{
	const int pid = scan_recorded_pid(fd);
	return pid >= 1 && pid != getpid() && pid != starter && is_running_instance(pid) ? pid : 0;
}

// The whole file becomes the id and a newline; -1 with errno on failure.
// An empty file needs no cut.
int write_id(int fd, pid_t pid, bool cut)
{
	char text[16];
	const size_t size = format_id(text, pid);
	if (cut && ftruncate(fd, 0) != 0)
		return -1;
	for (size_t done = 0; done < size;) {
		const ssize_t n = pwrite_nointr(fd, text + done, size - done, static_cast<off_t>(done));
		if (n <= 0)
			return -1;
		done += static_cast<size_t>(n);
	}
	return 0;
}

// Part of an id would name another process; an empty file names none. A cut
// that fails too changes nothing reported: the write's failure stands.
void cut_back(int fd)
{
	ErrnoScope keep;
	[[maybe_unused]] const int ignored = ftruncate(fd, 0);
}

int fail_write(int fd)
{
	log_msg(LOG_ERR, "Could not write PID to pid-file. %m");
	cut_back(fd);
	return KVOR_ERR_PID_WRITE;
}

// A path whose file is unlinked under each open in turn is refused.
constexpr int max_opens = 3;

// How a write went: the result code, with errno as the failing call left
// it, or the live instance that refuse_running found.
struct Written {
	int result;
	pid_t running = 0;
};

Written write_pid_file(const char *path, bool refuse_running, pid_t starter)
{
	PidFileFacts facts;
	for (int opens = 0; opens < max_opens; ++opens) {
		Fd fd(open_to_write(path));
		if (!fd || !check_plain(fd.get(), &facts))
			return {fail_creation(path)};
		FileLock lock(fd.get());
		if (!check_plain(fd.get(), &facts)) { // linked while we waited for the lock
			lock.leave_to_close();
			return {fail_creation(path)};
		}
		if (facts.links == 0) { // removed by an instance ending meanwhile: open the path anew
			lock.leave_to_close();
			continue;
		}
		if (const pid_t running = refuse_running ? live_instance(fd.get(), starter) : 0; running > 0) {
			lock.unlock();
			close_pid_file(fd.release()); // logged; the refusal stands either way
			return {KVOR_ERR_ALREADY_RUNNING, running};
		}
		pid_file_owner = getpid();
		atexit(remove_pid_file_at_exit);
		const bool written = write_id(fd.get(), pid_file_owner, facts.size != 0) == 0;
		const int result = written ? KVOR_OK : fail_write(fd.get());
		lock.unlock();
		return {close_pid_file(fd.release()) ? result : KVOR_ERR_PID_CLOSE};
	}
	errno = EAGAIN;
	return {fail_creation(path)};
}

} // namespace

int refuse_running_instance(pid_t pid)
{
	log_msg(LOG_ERR, "Daemon already running on PID %u", static_cast<unsigned>(pid));
	return KVOR_ERR_ALREADY_RUNNING;
}

int create_pid_file(bool refuse_running, pid_t starter)
{
	if (!has_daemon_name())
		return KVOR_ERR_PID_NAME;
	const char *path = pid_file_path(daemon_name);
	ErrnoScope err;
	// 0644 exactly, whatever the caller's mask; the caller's comes back after.
	const mode_t previous_mask = umask(0);
	const Written written = write_pid_file(path, refuse_running, starter);
	if (written.running == 0 && written.result != KVOR_OK)
		err.capture();
	umask(previous_mask);
	if (written.running != 0)
		return refuse_running_instance(written.running); // a refusal keeps the caller's errno
	if (written.result != KVOR_OK)
		log_msg(LOG_ERR, "Could not create PID file %s: %s", path, strerror(err.value()));
	return written.result;
}

[[gnu::visibility("default")]]
int kvor_create_pid_file() { return create_pid_file(false); }
