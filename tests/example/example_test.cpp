// The example service, run as its own program the way an init system runs it.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "kvor.h"
#include "kvor_test.h"

namespace {

const std::string pid_file = "/var/run/exampled/exampled.pid";

// Under qemu-user the kernel may not run an ARM program by itself; the
// emulated test is told how to start one.
std::vector<std::string> emulator()
{
	std::vector<std::string> words;
	const char *line = std::getenv("KVOR_EMULATOR");
	std::string word;
	for (const char *p = line != nullptr ? line : ""; *p != '\0'; ++p) {
		if (*p != ' ') {
			word += *p;
			continue;
		}
		if (!word.empty())
			words.push_back(word);
		word.clear();
	}
	if (!word.empty())
		words.push_back(word);
	return words;
}

struct Ran {
	int status; // exit code, 128 + signal, or -1
	std::string out;
	std::string err;
};

// Runs exampled with args and collects both streams until every holder of
// them has closed them: a daemon that kept one would hold the command open.
Ran exampled(const std::vector<std::string> &args)
{
	kt::Pipe out;
	kt::Pipe err;
	std::fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		dup2(out.write_fd(), STDOUT_FILENO);
		dup2(err.write_fd(), STDERR_FILENO);
		std::vector<std::string> words = emulator();
		words.push_back(EXAMPLED);
		words.insert(words.end(), args.begin(), args.end());
		std::vector<char *> argv;
		for (std::string &w : words)
			argv.push_back(w.data());
		argv.push_back(nullptr);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	Ran ran{};
	ran.out = out.receive_all();
	ran.err = err.receive_all();
	ran.status = kt::exit_code(kt::reap(pid, 10000));
	return ran;
}

pid_t recorded_pid() { return static_cast<pid_t>(std::atoi(kt::read_file(pid_file).c_str())); }

// Fields of /proc/PID/stat after the name: state, ppid, pgrp, session, tty_nr.
struct Stat {
	pid_t ppid = -1;
	pid_t pgrp = -1;
	pid_t session = -1;
	int tty = -1;
};

Stat stat_of(pid_t pid)
{
	const std::string text = kt::read_file("/proc/" + std::to_string(pid) + "/stat");
	Stat s;
	const size_t name_end = text.rfind(')');
	if (name_end != std::string::npos)
		std::sscanf(text.c_str() + name_end + 1, " %*c %d %d %d %d", &s.ppid, &s.pgrp, &s.session,
		            &s.tty);
	return s;
}

uid_t real_uid_of(pid_t pid)
{
	const std::string text = kt::read_file("/proc/" + std::to_string(pid) + "/status");
	const size_t at = text.find("\nUid:");
	return at == std::string::npos ? static_cast<uid_t>(-1)
	                               : static_cast<uid_t>(std::strtoul(text.c_str() + at + 5, nullptr, 10));
}

// A stopped or killed daemon is reaped by the sandbox's init, a moment later.
bool gone_within(pid_t pid, int timeout_ms)
{
	for (int waited = 0; waited < timeout_ms; waited += 10) {
		if (kill(pid, 0) != 0 && errno == ESRCH)
			return true;
		usleep(10000);
	}
	return false;
}

bool contains(const std::vector<LogLine> &lines, const LogLine &line)
{
	for (const LogLine &l : lines)
		if (l == line)
			return true;
	return false;
}

TEST(ExampleService, StartStatusStopCycle)
{
	SyslogCatcher log;
	kt::make_dirs("/var/run/exampled");

	const Ran start = exampled({"start"});
	ASSERT_EQ(start.status, 0) << start.err;
	EXPECT_EQ(start.err, "");
	ASSERT_TRUE(kt::exists(pid_file)) << "start returned before the PID file was written";
	const pid_t daemon = recorded_pid();
	ASSERT_GT(daemon, 1);
	ASSERT_TRUE(kt::alive(daemon));
	const Stat st = stat_of(daemon);
	EXPECT_EQ(st.session, daemon) << "not in a session of its own";
	EXPECT_EQ(st.pgrp, daemon);
	EXPECT_EQ(st.tty, 0) << "still has a controlling terminal";
	EXPECT_NE(st.ppid, getpid());

	const Ran status = exampled({"status"});
	EXPECT_EQ(status.status, 0);
	EXPECT_EQ(status.out, "exampled is running, PID " + std::to_string(daemon) + "\n");

	const Ran second = exampled({"start"});
	EXPECT_EQ(second.status, 1);
	EXPECT_EQ(second.err, "exampled: Can't start daemon. Already running.\n");
	EXPECT_EQ(recorded_pid(), daemon) << "a refused start touched the PID file";

	const std::vector<LogLine> lines = log.wait_for(3);
	EXPECT_TRUE(contains(lines, {LOG_DEBUG, "Sucessfully started"}));
	EXPECT_TRUE(contains(lines, {LOG_INFO, "heartbeat 1"}));
	EXPECT_TRUE(contains(lines, {LOG_ERR, "Daemon already running on PID " + std::to_string(daemon)}));

	const Ran stop = exampled({"stop"});
	EXPECT_EQ(stop.status, 0) << stop.err;
	EXPECT_EQ(stop.err, "");
	EXPECT_FALSE(kt::exists(pid_file));
	EXPECT_TRUE(gone_within(daemon, 5000));

	const Ran after = exampled({"status"});
	EXPECT_EQ(after.status, 3);
	EXPECT_EQ(after.out, "exampled is not running\n");
	const Ran again = exampled({"stop"});
	EXPECT_EQ(again.status, 1);
	EXPECT_EQ(again.err, "exampled: Failed to kill running daemon.\n");
}

// SIGTERM ends the service through exit, which removes the PID file.
TEST(ExampleService, TermSignalEndsItCleanly)
{
	SyslogCatcher log;
	kt::make_dirs("/var/run/exampled");
	const Ran start = exampled({"start", "--umask", "027"});
	ASSERT_EQ(start.status, 0) << start.err;
	const pid_t daemon = recorded_pid();
	ASSERT_GT(daemon, 1);
	ASSERT_EQ(kill(daemon, SIGTERM), 0);
	EXPECT_TRUE(gone_within(daemon, 5000));
	EXPECT_FALSE(kt::exists(pid_file));
	EXPECT_TRUE(contains(log.wait_for(3), {LOG_INFO, "stopping on SIGTERM"}));
}

// As the subreaper, the test becomes the detached daemon's parent once its
// starter exits, and so sees how it ended: through its own exit, which
// removes the PID file, with status 0, not killed by the signal or a crash
// on the way out.
TEST(ExampleService, TermSignalEndsItWithStatusZero)
{
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
		if (std::getenv("KVOR_EMULATOR") != nullptr)
			GTEST_SKIP() << "qemu-user refuses PR_SET_CHILD_SUBREAPER (" << std::strerror(errno)
			             << "): the daemon cannot become this test's child";
		FAIL() << "PR_SET_CHILD_SUBREAPER: " << std::strerror(errno);
	}
	SyslogCatcher log;
	kt::make_dirs("/var/run/exampled");
	const Ran start = exampled({"start"});
	ASSERT_EQ(start.status, 0) << start.err;
	const pid_t daemon = recorded_pid();
	ASSERT_GT(daemon, 1);
	ASSERT_EQ(kill(daemon, SIGTERM), 0);
	int status = -1;
	pid_t reaped = 0;
	for (int waited = 0; waited < 5000 && reaped == 0; waited += 10) {
		reaped = waitpid(daemon, &status, WNOHANG);
		if (reaped == 0)
			usleep(10000);
	}
	ASSERT_EQ(reaped, daemon) << "the daemon is not this test's child, or did not end";
	EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_FALSE(kt::exists(pid_file));
}

// A failure after detaching still reaches the command's exit status.
TEST(ExampleService, FailureInTheDaemonReachesTheCommand)
{
	const Ran start = exampled({"start"});
	EXPECT_EQ(start.status, 1);
	EXPECT_EQ(start.err, std::string("exampled: ") + kvor_translated_error(KVOR_ERR_PID_CREATE) + "\n");
}

TEST(ExampleService, RunsAsTheNamedUser)
{
	KVOR_REQUIRE_ROOT();
	constexpr uid_t svc = 4101;
	kt::make_dirs("/var/run/exampled");
	ASSERT_EQ(chown("/var/run/exampled", svc, svc), 0);
	const Ran start = exampled({"start", "--user", "svc", "--group", "svc"});
	ASSERT_EQ(start.status, 0) << start.err;
	const pid_t daemon = recorded_pid();
	struct stat st;
	ASSERT_EQ(stat(pid_file.c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, svc);
	EXPECT_EQ(real_uid_of(daemon), svc);

	EXPECT_EQ(exampled({"stop"}).status, 0);
	EXPECT_TRUE(gone_within(daemon, 5000));
	EXPECT_FALSE(kt::exists(pid_file));
}

struct UsageCase {
	const char *label;
	std::vector<std::string> args;
	int status;
	std::string err; // "" for the usage text
};

TEST(ExampleService, RefusesBadCommandLines)
{
	const std::string text = kvor_translated_error(KVOR_ERR_USER_GROUP_PAIR);
	const UsageCase cases[] = {
		{"no command", {}, 2, ""},
		{"unknown command", {"restart"}, 2, ""},
		{"umask not octal", {"start", "--umask", "9"}, 2, ""},
		{"option without value", {"start", "--user"}, 2, ""},
		{"stop with arguments", {"stop", "now"}, 2, ""},
		{"user without group", {"start", "--user", "svc"}, 1, "exampled: " + text + "\n"},
	};
	for (const UsageCase &c : cases) {
		SCOPED_TRACE(c.label);
		const Ran ran = exampled(c.args);
		EXPECT_EQ(ran.status, c.status);
		if (c.err.empty())
			EXPECT_EQ(ran.err.rfind("usage: exampled start", 0), 0u) << ran.err;
		else
			EXPECT_EQ(ran.err, c.err);
	}
	EXPECT_FALSE(kt::exists(pid_file));
}

// Both reports, the second from the detached daemon after the ENXIO line.
TEST(ExampleService, DebugShowsTheStatusBeforeAndAfterDetaching)
{
	const Ran ran = exampled({"debug"});
	ASSERT_EQ(ran.status, 0) << ran.err;
	const std::string heading = std::string(46, '*') + " Checking daemonization status:\n";
	const size_t first = ran.err.find(heading);
	const size_t second = ran.err.find(heading, first + 1);
	ASSERT_NE(second, std::string::npos) << ran.err;
	const std::string no_tty = "Could not open terminal /dev/tty. " + std::string(std::strerror(ENXIO)) + "\n";
	ASSERT_GE(second, no_tty.size());
	EXPECT_EQ(ran.err.substr(second - no_tty.size(), no_tty.size()), no_tty);
	int pid = 0, ppid = 0, sid = 0, pgid = 0;
	char tty[16] = "";
	ASSERT_EQ(std::sscanf(ran.err.c_str() + second + heading.size(), "PID  %d PPID  %d SID  %d PGID %d TTY %15s",
	                      &pid, &ppid, &sid, &pgid, tty),
	          5)
		<< ran.err;
	EXPECT_EQ(sid, pid);
	EXPECT_EQ(pgid, pid);
	EXPECT_STREQ(tty, "?");
}

} // namespace
