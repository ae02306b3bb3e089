// SPDX-License-Identifier: MIT
// What every test shares: files, child processes and pipes, in the sandbox.
#ifndef KVOR_TEST_H
#define KVOR_TEST_H

#include <chrono>
#include <cstring>
#include <functional>
#include <csignal>
#include <map>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <syslog.h>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_profile.h"
#include "syslog_catcher.h"

// Skips a case that needs the real root user (CI runs as root).
#define KVOR_REQUIRE_ROOT()                                                     \
	do {                                                                        \
		if (geteuid() != 0)                                                     \
			GTEST_SKIP() << "needs real root (user and process ids change)";    \
	} while (0)

// Skips a case whose subject exists only where the kernel in force (or its
// profile) has pidfds; what names what the case needs them for.
#define KVOR_REQUIRE_PIDFDS(what)                                               \
	do {                                                                        \
		if (!kt::kernel_has_pidfds())                                           \
			GTEST_SKIP() << "needs pidfds (Linux 5.3) " << what;                \
	} while (0)

namespace kt {

// The paths the cases use, as the library builds them.
inline const std::string svcd_dir = "/var/run/svcd";
inline const std::string svcd_pid = "/var/run/svcd/svcd.pid";
inline const std::string unknown_pid = "/var/run/unknown.pid";

// errno set before a call under test; no call of the library produces it,
// so "as on entry" shows.
inline constexpr int caller_errno = 4321;

// The sandbox's users and groups (tests/sandbox/passwd and group): svc is
// also in svcextra and svcshared, other in svcshared.
inline constexpr uid_t svc_uid = 4101;
inline constexpr uid_t other_uid = 4102;
inline constexpr gid_t svc_gid = 4101;
inline constexpr gid_t other_gid = 4102;
inline constexpr gid_t svcextra_gid = 4201;
inline constexpr gid_t svcshared_gid = 4202;

// The system's text for an errno value, as the library's log lines carry it.
inline std::string errno_text(int error) { return std::strerror(error); }

// The warning a stop logs when it does not end the recorded instance.
inline LogLine kill_warning(int error) { return {LOG_WARNING, "Failed to kill daemon: " + errno_text(error)}; }

// Table rows print as their names in gtest's output.
template <typename Case>
void print_case(const Case &c, std::ostream *os)
{
	*os << c.name;
}
// Parameterised cases take their row's name: INSTANTIATE_TEST_SUITE_P's last argument.
inline constexpr auto case_name = [](const auto &info) { return std::string(info.param.name); };

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents, mode_t mode = 0644);
bool exists(const std::string &path);
// mkdir -p, inside the sandbox's private /run.
void make_dirs(const std::string &path, mode_t mode = 0755);
// The mode bits of path, or -1.
int file_mode(const std::string &path);
// svcd's run directory as its owner, group and mode say, with no PID file in it.
void make_run_dir(uid_t owner, gid_t group, mode_t mode);
// svcd's PID file naming pid, as owner (and the group of that number) wrote
// it with mode; false when the owner or mode could not be given.
bool write_pid_file(pid_t pid, uid_t owner, mode_t mode);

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

// Who reaps a sleeper: the test, whose child it is (reap() it once killed;
// until then it stays a zombie), or the sandbox's init, because its parent
// left at once (so that it vanishes once dead and a probe sees it go).
enum class Reaper { test, init };
// The one way a case makes a process that sleeps until killed: in a session
// and process group of its own, so that tests may signal it, after setup ran
// in it (to change ids; false makes it exit). Returns its pid once it
// sleeps, or -1.
pid_t spawn_sleeper(Reaper reaper = Reaper::test, const std::function<bool()> &setup = {});
// A child of the test that has exited and is not reaped: a zombie for as
// long as the test keeps it (reap() ends it). setup runs in it first.
pid_t spawn_zombie(const std::function<void()> &setup = {});
// A child whose main thread has ended while another thread sleeps on: its
// stat shows Z, yet it lives. Ended with kill() and reap().
pid_t spawn_headless();
// The state letter of /proc/PID/stat ('\0' when unreadable), after the
// command name's closing parenthesis.
char state_of(pid_t pid);
// Makes the next fork get pid (the sandbox is a PID namespace of its own);
// false when the kernel does not let the test choose.
bool next_pid_is(pid_t pid);
// How a bounded child ended.
struct Ending {
	bool hung = false; // still running at the bound, and killed
	int signal = 0;    // the signal that ended it
	int code = -1;     // its exit code, when it exited
	// "" when it exited with 0, else what went wrong.
	std::string what() const;
	// Its exit code, or 128 + the signal, or -1 when it hung.
	int exit_code() const { return hung ? -1 : signal != 0 ? 128 + signal : code; }
};

// The one way a case runs a child: body in a forked child that must end
// within timeout_ms; one that hangs is killed, so a regression fails its
// case instead of stalling the run. The child exits with body's result
// through _exit, unless body calls exit itself. The overloads below take a
// body that reports instead.
Ending run_child(const std::function<int()> &body, int timeout_ms = 20000);

// What a child tells the test: "key=value" lines, the one report format.
using Fields = std::map<std::string, std::string>;
class Report {
public:
	void add(const std::string &key, const std::string &value) { text_ += key + "=" + value + "\n"; }
	void add(const std::string &key, long value) { add(key, std::to_string(value)); }
	const std::string &text() const { return text_; }

private:
	std::string text_;
};
Fields parse(const std::string &text);

// How a reporting child leaves once its report is sent: at once, or through
// exit(), so that its at-exit handlers run.
enum class Leave { at_once, through_exit };
// A text as one report value: its newlines written as "\n".
std::string one_line(const std::string &text);

// Runs body in a bounded child and returns what it reported, plus "exit":
// its exit code (128 + signal), or "hung".
Fields run_child(const std::function<void(Report &)> &body, int timeout_ms = 20000);
Fields run_child(const std::function<void(Report &)> &body, Leave leave, int timeout_ms = 20000);
// waitpid with a bound; returns the status or -1 when it did not end in time.
int reap(pid_t pid, int timeout_ms = 5000);
bool alive(pid_t pid);

// Open descriptors of this process, from /proc/self/fd.
int open_fds();
// "uid=R/E/S gid=R/E/S groups=A,B" with the groups sorted.
std::string ids_now();
// Takes real, effective and saved ids and the supplementary groups for good
// (needs root): groups first, then the group ids, then the user ids.
bool become(uid_t ruid, uid_t euid, uid_t suid, gid_t gid, const std::vector<gid_t> &groups);

// A sleeper that the sandbox's init reaps, killed on destruction; pid() is
// -1 when it could not be made.
class Orphan {
public:
	explicit Orphan(const std::function<bool()> &setup = {});
	~Orphan();
	Orphan(const Orphan &) = delete;
	Orphan &operator=(const Orphan &) = delete;
	pid_t pid() const { return pid_; }

private:
	pid_t pid_ = -1;
};

// Registers undo to run after every case of this process, with the sandbox
// put back as the binary found it (tests/support/main.cpp), so that the
// cases pass run together in one process as they do one a process. Returns
// true, for a namespace-scope registration.
bool after_each_case(void (*undo)());

// The catcher's socket takes the test's umask; callers that gave up root
// must still reach it.
void let_every_user_log();

// Microseconds between a storm's signals: 20, or four times what delivering
// one costs where that is more (an emulated CPU takes far longer), so that the
// storm interrupts the work instead of replacing it.
long storm_interval_us();
// A storm of SIGALRM every interval_us on the calling process, from an
// interval timer, with a handler that does not restart interrupted calls. The
// count lives in memory shared with forks, so a detached child sees what fell
// on its caller's process. Ends on stop() or destruction.
class SignalStorm {
public:
	explicit SignalStorm(long interval_us = storm_interval_us());
	~SignalStorm() { stop(); }
	SignalStorm(const SignalStorm &) = delete;
	SignalStorm &operator=(const SignalStorm &) = delete;
	// The signals taken so far.
	int hits() const;
	// Ends the storm and restores the previous handler; the signals taken.
	int stop();

private:
	bool on_ = false;
};

inline double seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace kt

#endif
