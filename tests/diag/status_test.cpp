// dbg_daemon_status as a host program sees it: the exact report on standard
// error, from a terminal session and from a detached process.
#include <cerrno>
#include <cstring>
#include <pty.h>
#include <string>
#include <vector>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kvor.h"
#include "kvor_test.h"

namespace {

std::string report(pid_t pid, pid_t ppid, pid_t sid, pid_t pgid, const std::string &tty)
{
	return std::string(46, '*') + " Checking daemonization status:\n" + "PID  " +
	       std::to_string(pid) + " PPID  " + std::to_string(ppid) + " SID  " + std::to_string(sid) +
	       " PGID " + std::to_string(pgid) + " TTY " + tty + "\n\n";
}

// "a b c ..." as sent by a child; missing numbers read as 0.
std::vector<pid_t> ids(const std::string &text)
{
	std::vector<pid_t> out;
	size_t pos = 0;
	while (pos < text.size()) {
		char *end;
		const long v = std::strtol(text.c_str() + pos, &end, 10);
		if (end == text.c_str() + pos)
			break;
		out.push_back(static_cast<pid_t>(v));
		pos = static_cast<size_t>(end - text.c_str());
	}
	out.resize(4, 0);
	return out;
}

// The terminal's session leader starts a job in a process group of its own,
// as a shell does; the job asks for the report. The report goes to a pipe so
// that it arrives byte for byte, untouched by the terminal's line discipline.
TEST(DaemonStatus, FromATerminalSessionNamesTheTerminal)
{
	int master = -1;
	int slave = -1;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
	kt::Pipe err;
	kt::Pipe facts;
	const int status = kt::run_forked([&] {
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
		facts.send(std::to_string(getpid()) + " " + std::to_string(job));
		int job_status = -1;
		waitpid(job, &job_status, 0);
		return kt::exit_code(job_status);
	});
	close(master);
	close(slave);
	ASSERT_EQ(kt::exit_code(status), 0) << "10: could not make the terminal controlling";
	const std::vector<pid_t> id = ids(facts.receive_all());
	const pid_t leader = id[0];
	const pid_t job = id[1];
	EXPECT_EQ(err.receive_all(), report(job, leader, leader, job, "/dev/tty"));
}

// Detached through kvor_daemon, standard error kept: the probe fails with
// ENXIO, its line comes first, and the report shows the new session.
TEST(DaemonStatus, FromADetachedProcessShowsNoTerminal)
{
	kt::Pipe err;
	kt::Pipe facts;
	const int status = kt::run_forked([&] {
		dup2(err.write_fd(), STDERR_FILENO);
		const pid_t caller = getpid();
		if (kvor_daemon(nullptr, nullptr, nullptr, nullptr, KVOR_NO_CLOSE | KVOR_QUIET, nullptr) != 0)
			return 1;
		// The caller ends just after the fork; report once it has.
		for (int i = 0; i < 5000 && getppid() == caller; ++i)
			usleep(1000);
		dbg_daemon_status();
		facts.send(std::to_string(caller) + " " + std::to_string(getpid()) + " " +
		           std::to_string(getppid()));
		return 0;
	});
	ASSERT_EQ(kt::exit_code(status), 0);
	const std::vector<pid_t> id = ids(facts.receive_all());
	const pid_t caller = id[0];
	const pid_t daemon = id[1];
	const pid_t parent = id[2];
	ASSERT_NE(daemon, caller) << "did not detach";
	EXPECT_NE(parent, caller);
	EXPECT_EQ(err.receive_all(), "Could not open terminal /dev/tty. " + std::string(std::strerror(ENXIO)) +
	                                 "\n" + report(daemon, parent, daemon, daemon, "?"));
}

} // namespace
