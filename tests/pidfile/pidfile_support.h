// SPDX-License-Identifier: MIT
// What the PID-file tests share: a lock held by another process, and a
// call's answer seen from outside.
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
#include <sys/wait.h>
#include <unistd.h>

#include "pidfile/file.h"
#include "kvor_test.h"

namespace pt {

// Another process holding an exclusive lock on path, opened read-only as any
// local user could. hold_ms < 0 holds until the holder is destroyed.
class LockHolder {
public:
	explicit LockHolder(const std::string &path, int hold_ms = -1)
	{
		const auto lock = [path] {
			const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
			return fd >= 0 && flock(fd, LOCK_EX) == 0;
		};
		if (hold_ms < 0) {
			pid_ = kt::spawn_sleeper(kt::Reaper::test, lock);
			locked_ = pid_ > 0;
			return;
		}
		kt::Pipe ready;
		std::fflush(nullptr);
		pid_ = fork();
		if (pid_ == 0) {
			ready.close_read();
			if (!lock())
				_exit(1);
			ready.send("locked");
			ready.close_write();
			usleep(static_cast<useconds_t>(hold_ms) * 1000);
			_exit(0);
		}
		locked_ = ready.receive_all() == "locked";
	}
	~LockHolder()
	{
		if (pid_ <= 0)
			return;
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

// Runs call in a bounded child with errno preset to kt::caller_errno;
// {-2, -2} when the child hung or did not report.
inline Answer answer_of(const std::function<int()> &call, int timeout_ms = 10000)
{
	kt::Fields f = kt::run_child(
		[&](kt::Report &r) {
			errno = kt::caller_errno;
			const int result = call();
			const int error = errno;
			r.add("result", result);
			r.add("errno", error);
		},
		timeout_ms);
	if (f["exit"] != "0" || f.count("result") == 0)
		return {-2, -2};
	return {std::stoi(f["result"]), std::stoi(f["errno"])};
}

// The kit's, under the names these tests know.
using kt::spawn_headless;
using kt::spawn_zombie;
using kt::state_of;

} // namespace pt

#endif
