// SPDX-License-Identifier: MIT
// The example service, run as its own program the way an init system runs it.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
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

// In a forked child: becomes program with args, through the emulator if any.
[[noreturn]] void exec_program(const char *program, const std::vector<std::string> &args)
{
	std::vector<std::string> words = emulator();
	words.push_back(program);
	words.insert(words.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	execvp(argv[0], argv.data());
	_exit(127);
}

// Runs program with args and collects both streams until every holder of
// them has closed them: a daemon that kept one would hold the command open.
Ran run_program(const char *program, const std::vector<std::string> &args)
{
	kt::Pipe out;
	kt::Pipe err;
	std::fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		dup2(out.write_fd(), STDOUT_FILENO);
		dup2(err.write_fd(), STDERR_FILENO);
		alarm(8); // a command that hangs ends with 128 + SIGALRM; its daemon keeps none
		exec_program(program, args);
	}
	Ran ran{};
	ran.out = out.receive_all();
	ran.err = err.receive_all();
	ran.status = kt::exit_code(kt::reap(pid, 10000));
	return ran;
}

Ran exampled(const std::vector<std::string> &args) { return run_program(EXAMPLED, args); }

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

// Waits for a line that a running service logs later, not on its way up.
bool logged_within(SyslogCatcher &log, const LogLine &line, int timeout_ms)
{
	for (int waited = 0; waited < timeout_ms; waited += 50)
		if (contains(log.drain(50), line))
			return true;
	return false;
}

// Starts exampled without waiting for it: for the foreground service.
pid_t spawn_exampled(const std::vector<std::string> &args, kt::Pipe &err)
{
	std::fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		dup2(err.write_fd(), STDERR_FILENO);
		exec_program(EXAMPLED, args);
	}
	err.close_write();
	return pid;
}

bool pid_file_within(int timeout_ms)
{
	for (int waited = 0; waited < timeout_ms; waited += 10) {
		if (kt::exists(pid_file) && recorded_pid() > 0)
			return true;
		usleep(10000);
	}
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
	// Stopping a stopped service succeeds, as LSB init scripts have it.
	const Ran again = exampled({"stop"});
	EXPECT_EQ(again.status, 0) << again.err;
	EXPECT_EQ(again.out, "exampled is not running\n");
	EXPECT_EQ(again.err, "");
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
	EXPECT_TRUE(contains(log.wait_for(3), {LOG_INFO, "stopping on signal"}));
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

// The library's lines for a PID file that cannot be created at path.
std::vector<LogLine> cannot_create(const std::string &path, int err)
{
	const std::string e = std::strerror(err);
	return {{LOG_ERR, "Cant create pid file " + path + ". " + e},
	        {LOG_ERR, "Could not create PID file " + path + ": " + e}};
}

// A failure after detaching reaches the command's exit status, and its
// reason, with the path and the system error, is in syslog; in the
// foreground the command prints it as well.
TEST(ExampleService, FailureInTheDaemonReachesTheCommand)
{
	SyslogCatcher log;
	const std::string missing_dir = std::string("exampled: ") + kvor_translated_error(KVOR_ERR_PID_CREATE) +
	                                " " + pid_file + ": " + std::strerror(ENOENT) + "\n";
	const Ran start = exampled({"start"});
	EXPECT_EQ(start.status, 1);
	EXPECT_EQ(start.err, "") << "the daemon's standard error is /dev/null";
	EXPECT_EQ(log.wait_for(2), cannot_create(pid_file, ENOENT));
	const Ran run = exampled({"run"});
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.err, missing_dir);
}

TEST(ExampleService, RunsAsTheNamedUser)
{
	KVOR_REQUIRE_ROOT();
	constexpr uid_t svc = kt::svc_uid;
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
	const char *name;
	std::vector<std::string> args;
	int status;
	std::string err; // "" for the usage text
};
void PrintTo(const UsageCase &c, std::ostream *os) { kt::print_case(c, os); }

class BadCommandLine : public testing::TestWithParam<UsageCase> {};

TEST_P(BadCommandLine, IsRefused)
{
	const UsageCase &c = GetParam();
	const Ran ran = exampled(c.args);
	EXPECT_EQ(ran.status, c.status);
	if (c.err.empty())
		EXPECT_EQ(ran.err.rfind("usage: exampled start", 0), 0u) << ran.err;
	else
		EXPECT_EQ(ran.err, c.err);
	EXPECT_FALSE(kt::exists(pid_file));
}

std::vector<UsageCase> usage_cases()
{
	const std::string text = kvor_translated_error(KVOR_ERR_USER_GROUP_PAIR);
	return {
		{"NoCommand", {}, 2, ""},
		{"UnknownCommand", {"restart"}, 2, ""},
		{"UmaskNotOctal", {"start", "--umask", "9"}, 2, ""},
		{"OptionWithoutValue", {"start", "--user"}, 2, ""},
		{"StopWithArguments", {"stop", "now"}, 2, ""},
		{"UserWithoutGroup", {"start", "--user", "svc"}, 1, "exampled: " + text + "\n"},
	};
}

INSTANTIATE_TEST_SUITE_P(ExampleService, BadCommandLine, testing::ValuesIn(usage_cases()), kt::case_name);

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

// "run" is the service for Type=simple: the PID file names the process that
// was started, which keeps its parent, and signals steer it.
TEST(ExampleService, RunStaysInTheForeground)
{
	SyslogCatcher log;
	kt::make_dirs("/var/run/exampled");
	kt::Pipe err;
	const pid_t service = spawn_exampled({"run", "--umask", "027"}, err);
	ASSERT_TRUE(pid_file_within(5000)) << err.receive_all(100);
	EXPECT_EQ(recorded_pid(), service) << "the PID file names another process";
	EXPECT_EQ(stat_of(service).ppid, getpid()) << "it detached";
	EXPECT_TRUE(logged_within(log, {LOG_INFO, "heartbeat 1"}, 3000));

	const Ran second = exampled({"start"});
	EXPECT_EQ(second.status, 1);
	EXPECT_EQ(second.err, "exampled: Can't start daemon. Already running.\n");

	ASSERT_EQ(kill(service, SIGHUP), 0);
	EXPECT_TRUE(logged_within(log, {LOG_INFO, "SIGHUP: nothing to reload"}, 3000));
	EXPECT_TRUE(kt::alive(service)) << "SIGHUP ended the service";

	ASSERT_EQ(kill(service, SIGTERM), 0);
	EXPECT_EQ(kt::exit_code(kt::reap(service, 5000)), 0);
	EXPECT_FALSE(kt::exists(pid_file));
	EXPECT_EQ(err.receive_all(1000), "");
	EXPECT_TRUE(contains(log.drain(), {LOG_INFO, "stopping on signal"}));
}

struct PidFileCase {
	const char *name;
	std::function<void(pid_t live)> plant;
	bool running; // status reports the live id
};
void PrintTo(const PidFileCase &c, std::ostream *os) { kt::print_case(c, os); }

void remove_planted()
{
	unlink(pid_file.c_str());
	rmdir(pid_file.c_str());
}

// status reads the PID file by the library's rules: whatever lies at the
// path, it answers at once and names only a live id written there in full.
// stop agrees with it, and stopping nothing succeeds.
class WhateverIsAtThePath : public testing::TestWithParam<PidFileCase> {};

TEST_P(WhateverIsAtThePath, StatusAndStopCope)
{
	const PidFileCase &c = GetParam();
	kt::make_dirs("/var/run/exampled");
	const pid_t live = getpid();
	remove_planted();
	c.plant(live);
	const Ran status = exampled({"status"});
	if (c.running) {
		EXPECT_EQ(status.status, 0);
		EXPECT_EQ(status.out, "exampled is running, PID " + std::to_string(live) + "\n");
	} else {
		EXPECT_EQ(status.status, 3);
		EXPECT_EQ(status.out, "exampled is not running\n");
		// Only here: stopping a running one would kill this test.
		const Ran stop = exampled({"stop"});
		EXPECT_EQ(stop.status, 0) << stop.err;
		EXPECT_EQ(stop.out, "exampled is not running\n");
	}
	remove_planted();
}

std::function<void(pid_t)> plant_text(std::string contents)
{
	return [contents](pid_t) { kt::write_file(pid_file, contents); };
}

std::function<void(pid_t)> plant_id(const char *after)
{
	return [after](pid_t live) { kt::write_file(pid_file, std::to_string(live) + after); };
}

std::vector<PidFileCase> pid_file_cases()
{
	return {
		{"TheLiveId", plant_id("\n"), true},
		{"TheLiveIdNoNewline", plant_id(""), true},
		{"TheLiveIdWithATail", plant_id("x\n"), true},
		{"TheLiveIdThenASecondLine", plant_id("\n1\n"), true},
		{"TheLiveIdAfterBlanksAndASign",
		 [](pid_t live) { kt::write_file(pid_file, " \t\n+" + std::to_string(live) + "\n"); }, true},
		{"DigitsToTheEndOfTheBoundedRead", plant_text(std::string(60, ' ') + "1234"), false},
		{"Empty", plant_text(""), false},
		{"Zero", plant_text("0\n"), false},
		{"Negative", plant_text("-1\n"), false},
		{"Letters", plant_text("pid\n"), false},
		{"BeyondInt", plant_text("2147483648\n"), false},
		{"AMegabyteOfDigits", plant_text(std::string(1 << 20, '7')), false},
		{"AFifo", [](pid_t) { ASSERT_EQ(mkfifo(pid_file.c_str(), 0644), 0); }, false},
		{"ADirectory", [](pid_t) { kt::make_dirs(pid_file); }, false},
		{"ASymlinkToTheLiveId",
		 [](pid_t live) {
			 kt::write_file("/tmp/elsewhere.pid", std::to_string(live) + "\n");
			 ASSERT_EQ(symlink("/tmp/elsewhere.pid", pid_file.c_str()), 0);
		 },
		 false},
	};
}

INSTANTIATE_TEST_SUITE_P(ExampleService, WhateverIsAtThePath, testing::ValuesIn(pid_file_cases()), kt::case_name);

// The README's start pattern, built from the README as written.
TEST(ReadmeStartPattern, ExitStatusTellsWhetherTheDaemonStarted)
{
	const std::string tinyd_pid = "/var/run/tinyd/tinyd.pid";
	SyslogCatcher log;
	const Ran no_dir = run_program(TINYD, {});
	EXPECT_EQ(no_dir.status, 1);
	EXPECT_EQ(no_dir.err, "") << "the daemon's standard error is /dev/null";
	EXPECT_EQ(log.wait_for(2), cannot_create(tinyd_pid, ENOENT)) << "the reason, in syslog";

	kt::make_dirs("/var/run/tinyd");
	const Ran start = run_program(TINYD, {});
	ASSERT_EQ(start.status, 0) << start.err;
	ASSERT_TRUE(kt::exists(tinyd_pid)) << "start returned before the PID file was written";
	const pid_t daemon = static_cast<pid_t>(std::atoi(kt::read_file(tinyd_pid).c_str()));
	ASSERT_GT(daemon, 1);
	EXPECT_EQ(stat_of(daemon).session, daemon) << "not detached";

	const Ran second = run_program(TINYD, {});
	EXPECT_EQ(second.status, 1);
	EXPECT_EQ(second.err, std::string("tinyd: ") + kvor_translated_error(KVOR_ERR_ALREADY_RUNNING) + "\n");

	ASSERT_EQ(kill(daemon, SIGTERM), 0);
	EXPECT_TRUE(gone_within(daemon, 5000));
	EXPECT_FALSE(kt::exists(tinyd_pid)) << "SIGTERM did not end it through exit()";
}

} // namespace
