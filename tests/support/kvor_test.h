// What every test shares: files, child processes and pipes, in the sandbox.
#ifndef KVOR_TEST_H
#define KVOR_TEST_H

#include <functional>
#include <string>
#include <sys/types.h>

#include <gtest/gtest.h>

#include "syslog_catcher.h"

// Skips a case that needs the real root user (CI runs as root).
#define KVOR_REQUIRE_ROOT()                                                     \
	do {                                                                        \
		if (geteuid() != 0)                                                     \
			GTEST_SKIP() << "needs real root (user and process ids change)";    \
	} while (0)

namespace kt {

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents, mode_t mode = 0644);
bool exists(const std::string &path);
// mkdir -p, inside the sandbox's private /run.
void make_dirs(const std::string &path, mode_t mode = 0755);
// The mode bits of path, or -1.
int file_mode(const std::string &path);

// Runs body in a forked child, which exits with body's result; returns the
// wait status. The child leaves with _exit unless body calls exit itself.
int run_forked(const std::function<int()> &body);
// Exit code of a wait status, or 128 + signal, or -1.
int exit_code(int status);

// A pipe for reporting from a child (or grandchild) back to the test.
class Pipe {
public:
	Pipe();
	~Pipe();
	Pipe(const Pipe &) = delete;
	Pipe &operator=(const Pipe &) = delete;
	void close_read();
	void close_write();
	int write_fd() const { return fds_[1]; }
	// Writes text whole; used by children.
	void send(const std::string &text) const;
	// Reads until every writer has closed, or timeout_ms passed.
	std::string receive_all(int timeout_ms = 10000);

private:
	int fds_[2];
};

// A process that sleeps until killed: forks, returns its pid (reaped later
// with reap()). The child is its own group leader so tests may signal it.
pid_t spawn_sleeper();
// A process that sleeps until killed and is not the test's child, so that it
// disappears once dead (the sandbox's init reaps it).
pid_t spawn_orphan();
// Runs body in a child that must end within timeout_ms; one that hangs is
// killed, so a regression fails its case instead of stalling the run.
// Returns the wait status, or -1 when the child had to be killed.
int run_bounded(const std::function<int()> &body, int timeout_ms);
// waitpid with a bound; returns the status or -1 when it did not end in time.
int reap(pid_t pid, int timeout_ms = 5000);
bool alive(pid_t pid);

} // namespace kt

#endif
