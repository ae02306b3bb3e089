// SPDX-License-Identifier: MIT
// dbg_daemon_status as a host program sees it: the exact report on standard
// error, from a terminal session and from a detached process.
#include <cerrno>
#include <cstdlib>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kvor.h"
#include "kvor_test.h"

namespace {

std::string expected_status(pid_t pid, pid_t ppid, pid_t sid, pid_t pgid, const std::string &tty)
{
	return std::string(46, '*') + " Checking daemonization status:\n" + "PID  " +
	       std::to_string(pid) + " PPID  " + std::to_string(ppid) + " SID  " + std::to_string(sid) +
	       " PGID " + std::to_string(pgid) + " TTY " + tty + "\n\n";
}

// A process id a child reported; one it did not report reads as 0.
pid_t id(const kt::Fields &facts, const char *key)
{
	const auto it = facts.find(key);
	return it != facts.end() ? static_cast<pid_t>(std::strtol(it->second.c_str(), nullptr, 10)) : 0;
}


// The terminal's session leader starts a job in a process group of its own,
// as a shell does; the job asks for the report. The report goes to a pipe so
// that it arrives byte for byte, untouched by the terminal's line discipline.
TEST(DaemonStatus, FromATerminalSessionNamesTheTerminal)
{
	int master = -1;
	int slave = -1;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << kt::errno_text(errno);
	kt::Pipe err;
	kt::Pipe facts;
	const kt::Ending ended = kt::run_child([&] {
		close(master);
		if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)
			return 10;
		std::fflush(nullptr);
		const pid_t job = fork();
		if (job == 0) {
			setpgid(0, 0);
			dup2(err.write_fd(), STDERR_FILENO);
			dbg_daemon_status();
			_exit(0);
		}
		kt::Report r;
		r.add("leader", getpid());
		r.add("job", job);
		facts.send(r.text());
		int job_status = -1;
		waitpid(job, &job_status, 0);
		return kt::exit_code(job_status);
	});
	close(master);
	close(slave);
	ASSERT_EQ(ended.exit_code(), 0) << "10: could not make the terminal controlling";
	const kt::Fields got = kt::parse(facts.receive_all());
	const pid_t leader = id(got, "leader");
	const pid_t job = id(got, "job");
	EXPECT_EQ(err.receive_all(), expected_status(job, leader, leader, job, "/dev/tty"));
}

// Detached through kvor_daemon, standard error kept: the probe fails with
// ENXIO, its line comes first, and the report shows the new session.
TEST(DaemonStatus, FromADetachedProcessShowsNoTerminal)
{
	kt::Pipe err;
	kt::Pipe facts;
	const kt::Ending ended = kt::run_child([&] {
		dup2(err.write_fd(), STDERR_FILENO);
		const pid_t caller = getpid();
		if (kvor_daemon(nullptr, nullptr, nullptr, nullptr, KVOR_NO_CLOSE | KVOR_QUIET, nullptr) != 0)
			return 1;
		// The caller ends just after the fork; report once it has.
		for (int i = 0; i < 5000 && getppid() == caller; ++i)
			usleep(1000);
		dbg_daemon_status();
		kt::Report r;
		r.add("caller", caller);
		r.add("daemon", getpid());
		r.add("parent", getppid());
		facts.send(r.text());
		return 0;
	});
	ASSERT_EQ(ended.exit_code(), 0);
	const kt::Fields got = kt::parse(facts.receive_all());
	const pid_t caller = id(got, "caller");
	const pid_t daemon = id(got, "daemon");
	const pid_t parent = id(got, "parent");
	ASSERT_NE(daemon, caller) << "did not detach";
	EXPECT_NE(parent, caller);
	EXPECT_EQ(err.receive_all(), "Could not open terminal /dev/tty. " + kt::errno_text(ENXIO) +
	                                 "\n" + expected_status(daemon, parent, daemon, daemon, "?"));
}

} // namespace
