// What the PID-file tests share: the paths, a bounded child, a lock held by
// another process, and the reader's answer seen from outside.
#ifndef KVOR_TESTS_PIDFILE_SUPPORT_H
#define KVOR_TESTS_PIDFILE_SUPPORT_H

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "pidfile/pidfile.h"
#include "kvor_test.h"

namespace pt {

inline const std::string svcd_dir = "/var/run/svcd";
inline const std::string svcd_pid = "/var/run/svcd/svcd.pid";
inline const std::string unknown_pid = "/var/run/unknown.pid";

inline std::string text_of(int error) { return std::strerror(error); }

// Runs body in a child that must end within timeout_ms; one that hangs is
// killed, so a regression fails the case instead of stalling the run.
// Returns the child's exit code, or -1 when it had to be killed.
inline int run_bounded(const std::function<int()> &body, int timeout_ms = 10000)
{
	const int status = kt::run_bounded(body, timeout_ms);
	return status == -1 ? -1 : kt::exit_code(status);
}

// Another process holding an exclusive lock on path, opened read-only as any
// local user could. hold_ms < 0 holds until the holder is destroyed.
class LockHolder {
public:
	explicit LockHolder(const std::string &path, int hold_ms = -1)
	{
		kt::Pipe ready;
		std::fflush(nullptr);
		pid_ = fork();
		if (pid_ == 0) {
			ready.close_read();
			const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
			if (fd < 0 || flock(fd, LOCK_EX) != 0)
				_exit(1);
			ready.send("locked");
			ready.close_write();
			if (hold_ms >= 0) {
				usleep(static_cast<useconds_t>(hold_ms) * 1000);
				_exit(0);
			}
			for (;;)
				pause();
		}
		locked_ = ready.receive_all() == "locked";
	}
	~LockHolder()
	{
		kill(pid_, SIGKILL);
		kt::reap(pid_);
	}
	LockHolder(const LockHolder &) = delete;
	LockHolder &operator=(const LockHolder &) = delete;
	bool locked() const { return locked_; }

private:
	pid_t pid_ = -1;
	bool locked_ = false;
};

// What a call made in a bounded child returned, and the errno it left.
struct Answer {
	int result;
	int error;
	bool operator==(const Answer &) const = default;
};

inline void PrintTo(const Answer &a, std::ostream *os)
{
	*os << "result " << a.result << ", errno " << a.error;
	if (a.error > 0)
		*os << " (" << std::strerror(a.error) << ")";
}

// Runs call in a bounded child with errno preset to 4321; {-2, -2} when the
// child hung or did not report.
inline Answer answer_of(const std::function<int()> &call, int timeout_ms = 10000)
{
	kt::Pipe report;
	const int code = run_bounded(
		[&] {
			report.close_read();
			errno = 4321;
			const int result = call();
			const int error = errno;
			report.send(std::to_string(result) + " " + std::to_string(error));
			return 0;
		},
		timeout_ms);
	const std::string text = report.receive_all(1000);
	Answer a{-2, -2};
	if (code != 0 || std::sscanf(text.c_str(), "%d %d", &a.result, &a.error) != 2)
		return {-2, -2};
	return a;
}

inline double seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace pt

#endif
