#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>

#include "pidfile/pidfile.h"

namespace {

pid_t pid_file_owner; // the process that registered the removal at exit

// Forked workers inherit the registration; only the registering process
// owns the file and removes it at exit.
void remove_pid_file_at_exit()
{
	if (getpid() == pid_file_owner)
		remove_pid_file_if(pid_file_owner);
}

int cannot_create(const char *path, ErrnoScope *err)
{
	err->capture();
	log_msg(LOG_ERR, "Cant create pid file %s. %m", path);
	// Without O_EXCL the open cannot report EEXIST; kept for a file system
	// that does, as the result it always had.
	return err->captured() == EEXIST ? KVOR_ERR_ALREADY_RUNNING : KVOR_ERR_PID_CREATE;
}

// Root must not write through whatever the run directory's owner put at the
// path: a FIFO would take the id and block, a hard link would carry it into
// another file. Returns the errno of the refusal, or 0.
int refusal_of(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return errno;
	if (!S_ISREG(st.st_mode))
		return EINVAL;
	if (st.st_nlink > 1)
		return EMLINK;
	return 0;
}

// The id the file already records, when that process lives and is not the
// caller; -1 otherwise. 1 counts without a probe, as the reader takes it.
int live_instance(int fd)
{
	ErrnoScope err; // only a look: the caller's errno stays
	const int pid = scan_recorded_pid(fd, nullptr);
	if (pid == 1 || (pid > 1 && pid != getpid() && probe_process(pid) == 0))
		return pid;
	return -1;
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
		const ssize_t n = pwrite(fd, text + done, size - done, static_cast<off_t>(done));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return -1;
		done += static_cast<size_t>(n);
	}
	return 0;
}

// A path whose file is unlinked under each open in turn is refused.
constexpr int max_opens = 3;

// Opens, checks and locks the file at path; the descriptor, with the file's
// size, or -1 with *result set. A file found unlinked once the lock is held
// was removed by an instance ending meanwhile: a write into it would leave
// no file at the path, so the path is opened again.
int open_locked(const char *path, off_t *size, int *result, ErrnoScope *err)
{
	for (int opens = 0; opens < max_opens; ++opens) {
		// No O_TRUNC and no O_EXCL: a stale file is reused, but cut only once
		// it has passed the checks and the lock is held. O_NOFOLLOW refuses a
		// planted symlink, O_NONBLOCK a lease or a FIFO that would make us wait.
		Fd fd(open_retry(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
		if (!fd) {
			*result = cannot_create(path, err);
			return -1;
		}
		if (const int refusal = refusal_of(fd.get()); refusal != 0) {
			errno = refusal;
			*result = cannot_create(path, err);
			return -1;
		}
		// A lock that cannot be had is logged and the write goes on: the lock
		// orders well-behaved writers and readers, it guards nothing else.
		flock_retry(fd.get(), LOCK_EX);
		struct stat st;
		if (fstat(fd.get(), &st) != 0) {
			*result = cannot_create(path, err);
			return -1;
		}
		if (st.st_nlink > 1) {
			errno = EMLINK; // linked while we waited for the lock
			*result = cannot_create(path, err);
			return -1;
		}
		if (st.st_nlink == 1) {
			*size = st.st_size;
			return fd.release();
		}
	}
	errno = EAGAIN;
	*result = cannot_create(path, err);
	return -1;
}

// Opens, checks, locks, writes and closes the file; returns the result code.
int write_pid_file(const char *path, bool refuse_running, int *running, ErrnoScope *err)
{
	off_t size = 0;
	int result = KVOR_OK;
	Fd fd(open_locked(path, &size, &result, err));
	if (!fd)
		return result;
	if (refuse_running) {
		*running = live_instance(fd.get());
		if (*running > 0) {
			flock_retry(fd.get(), LOCK_UN);
			if (close(fd.release()) != 0)
				log_msg(LOG_ERR, "Failed to close pid-file. %m");
			return KVOR_ERR_ALREADY_RUNNING;
		}
	}

	pid_file_owner = getpid();
	atexit(remove_pid_file_at_exit);
	if (write_id(fd.get(), pid_file_owner, size != 0) != 0) {
		err->capture();
		log_msg(LOG_ERR, "Could not write PID to pid-file. %m");
		// Part of an id would name another process; an empty file names none.
		// Should the cut fail too, the result already reports the write.
		if (ftruncate(fd.get(), 0) != 0) {
		}
		result = KVOR_ERR_PID_WRITE;
	}
	flock_retry(fd.get(), LOCK_UN);

	if (close(fd.release()) != 0) {
		err->capture();
		log_msg(LOG_ERR, "Failed to close pid-file. %m");
		result = KVOR_ERR_PID_CLOSE;
	}
	return result;
}

} // namespace

int create_pid_file(bool refuse_running, int *running)
{
	*running = -1;
	if (!has_daemon_name())
		return KVOR_ERR_PID_NAME;
	const char *path = pid_file_path(daemon_name);
	ErrnoScope err;
	// 0644 exactly, whatever the caller's mask; the caller's comes back after.
	const mode_t previous_mask = umask(0);
	const int result = write_pid_file(path, refuse_running, running, &err);
	umask(previous_mask);
	if (*running > 0)
		return result; // a refusal captured nothing: the caller's errno stays
	if (result != KVOR_OK)
		log_msg(LOG_ERR, "Could not create PID file %s: %s", path, strerror(err.value()));
	return result;
}

int kvor_create_pid_file()
{
	int running;
	return create_pid_file(false, &running);
}
