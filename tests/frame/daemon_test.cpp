// SPDX-License-Identifier: MIT
// kvor_daemon end to end, through the public header and libkvor.so only. Each
// case runs its calls in a forked host process, so the library's state starts
// fresh in every case even when the binary runs all of them in one process.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "daemon_host.h"
#include "kvor.h"
#include "kvor_test.h"
#include "denials.h"

namespace {

using host::caller_errno;
using host::no_follow_up;

constexpr mode_t host_umask = 022;
constexpr int every_used_bit = KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE | KVOR_NO_DETACH |
                               KVOR_KILL_RUNNING | KVOR_NO_CHDIR | KVOR_NO_CLOSE | KVOR_QUIET;
constexpr int ignored_bits = ~every_used_bit;
constexpr mode_t mask_027 = 027;

const LogLine started{LOG_DEBUG, "Sucessfully started"};

std::string cwd()
{
	char buf[256];
	return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

std::string translated_text(int result) { return kvor_translated_error(result); }

std::vector<LogLine> cannot_create(const std::string &path, int err)
{
	const std::string e = std::strerror(err);
	return {{LOG_ERR, "Cant create pid file " + path + ". " + e},
	        {LOG_ERR, "Could not create PID file " + path + ": " + e}};
}

// Fails the test when no report came back, so that callers can read it.
#define ASSERT_RECEIVED(hosted) \
	ASSERT_TRUE((hosted).received) << "no report; host exit " << (hosted).host_exit

// ---------------------------------------------------------------------------
// Requests that end in the caller's own process: the foreground and every
// failure caught before detaching. Nothing about the process may change but
// what the case names.

struct ForegroundCase {
	const char *name;
	host::Call call;
	int result = 0;
	std::vector<LogLine> log = {};
	// A kvor_create_pid_file() made after the call shows which name and
	// quiet setting the call left behind.
	bool follow_up = false;
	int follow_up_result = 0;
	mode_t umask_after = host_umask;
};

class Foreground : public testing::TestWithParam<ForegroundCase> {};
void PrintTo(const ForegroundCase &c, std::ostream *os) { kt::print_case(c, os); }

TEST_P(Foreground, EndsInTheCallersProcess)
{
	const ForegroundCase &c = GetParam();
	SyslogCatcher log;
	const host::Hosted h = host::run([&](host::Report &r) {
		umask(host_umask);
		host::call_daemon(c.call, r);
		if (c.follow_up)
			r.follow_up = kvor_create_pid_file();
	});
	ASSERT_RECEIVED(h);
	const host::Report &r = h.report;
	EXPECT_EQ(r.result, c.result);
	EXPECT_EQ(r.text, c.call.want_text ? translated_text(c.result) : "<untouched>");
	EXPECT_EQ(r.err, caller_errno);
	EXPECT_EQ(r.pid, r.host) << "the call detached";
	EXPECT_EQ(r.umask, c.umask_after);
	EXPECT_EQ(r.cwd, cwd());
	EXPECT_EQ(r.follow_up, c.follow_up ? c.follow_up_result : no_follow_up);
	EXPECT_EQ(log.drain(), c.log);
	EXPECT_FALSE(kt::exists(kt::unknown_pid));
	EXPECT_FALSE(kt::exists(kt::svcd_pid));
}

const ForegroundCase foreground_cases[] = {
	{.name = "NoDetachLogsSuccess",
	 .call = {.options = KVOR_NO_DETACH},
	 .log = {started},
	 .follow_up = true,
	 .follow_up_result = KVOR_ERR_PID_NAME},
	{.name = "NoDetachQuietLogsNothing", .call = {.options = KVOR_NO_DETACH | KVOR_QUIET}},
	{.name = "IgnoredBitsChangeNothing",
	 .call = {.options = KVOR_NO_DETACH | ignored_bits},
	 .log = {started}},
	{.name = "MaskAppliedInTheForeground",
	 .call = {.mask = &mask_027, .options = KVOR_NO_DETACH},
	 .log = {started},
	 .umask_after = mask_027},
	// The name is stored and quiet set before the pairing check: the
	// follow-up finds the name (-992, not -987) and logs nothing.
	{.name = "UserWithoutGroup",
	 .call = {.name = "svcd",
	          .mask = &mask_027,
	          .user = "svc",
	          .options = KVOR_QUIET | KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE},
	 .result = KVOR_ERR_USER_GROUP_PAIR,
	 .follow_up = true,
	 .follow_up_result = KVOR_ERR_PID_CREATE},
	{.name = "GroupWithoutUser",
	 .call = {.name = "/usr/sbin/svcd", .group = "svc", .options = KVOR_CREATE_PID_FILE},
	 .result = KVOR_ERR_USER_GROUP_PAIR,
	 .log = cannot_create(kt::svcd_pid, ENOENT),
	 .follow_up = true,
	 .follow_up_result = KVOR_ERR_PID_CREATE},
	{.name = "RefuseWithoutName",
	 .call = {.options = KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH},
	 .result = KVOR_ERR_PID_NAME},
	{.name = "RefuseWithEmptyBaseName",
	 .call = {.name = "svcd/", .options = KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE},
	 .result = KVOR_ERR_PID_NAME},
	{.name = "RefuseWithNothingRecordedRunsOn",
	 .call = {.name = "svcd", .options = KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH},
	 .log = {started}},
	{.name = "ErrorTextNullOnSuccess",
	 .call = {.options = KVOR_NO_DETACH, .want_text = false},
	 .log = {started}},
	{.name = "ErrorTextNullOnFailure",
	 .call = {.name = "svcd", .user = "svc", .options = KVOR_NO_DETACH, .want_text = false},
	 .result = KVOR_ERR_USER_GROUP_PAIR},
};

INSTANTIATE_TEST_SUITE_P(Entry, Foreground, testing::ValuesIn(foreground_cases),
                         kt::case_name);

// ---------------------------------------------------------------------------
// A live recorded instance refuses the start before anything changes.

TEST(RefuseIfRunning, LiveRecordedProcessRefusesWithItsId)
{
	SyslogCatcher log;
	kt::make_dirs(kt::svcd_dir);
	const pid_t running = kt::spawn_sleeper();
	kt::write_file(kt::svcd_pid, std::to_string(running) + "\n");

	const host::Hosted h = host::run([](host::Report &r) {
		host::call_daemon({.name = "svcd", .options = KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE},
		                  r);
	});
	kill(running, SIGKILL);
	kt::reap(running);

	ASSERT_RECEIVED(h);
	EXPECT_EQ(h.report.result, KVOR_ERR_ALREADY_RUNNING);
	EXPECT_EQ(h.report.text, "Can't start daemon. Already running.");
	EXPECT_EQ(h.report.err, caller_errno);
	EXPECT_EQ(h.report.pid, h.report.host) << "detached although refused";
	const std::vector<LogLine> want = {
		{LOG_ERR, "Daemon already running on PID " + std::to_string(running)}};
	EXPECT_EQ(log.drain(), want);
	EXPECT_EQ(kt::read_file(kt::svcd_pid), std::to_string(running) + "\n");
}

TEST(RefuseIfRunning, StaleRecordDoesNotRefuse)
{
	SyslogCatcher log;
	kt::make_dirs(kt::svcd_dir);
	const pid_t gone = kt::spawn_sleeper();
	kill(gone, SIGKILL);
	kt::reap(gone);
	kt::write_file(kt::svcd_pid, std::to_string(gone) + "\n");

	const host::Hosted h = host::run([](host::Report &r) {
		host::call_daemon({.name = "svcd", .options = KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE | KVOR_NO_DETACH},
		                  r);
	});
	ASSERT_RECEIVED(h);
	EXPECT_EQ(h.report.result, 0);
	EXPECT_EQ(h.report.err, caller_errno);
	EXPECT_EQ(kt::read_file(kt::svcd_pid), std::to_string(h.report.host) + "\n");
	EXPECT_EQ(log.drain(), std::vector<LogLine>{started});
}

// A stale file that names the starter itself: the same id after a restart,
// or pid 1 in a container whose /run outlived a crash. The starter is no
// instance of its own, before detaching as at creation.
struct OwnIdCase {
	const char *name;
	int options;
	bool pid_one; // the host is the first process of a pid namespace of its own
};
void PrintTo(const OwnIdCase &c, std::ostream *os) { kt::print_case(c, os); }

class RefuseOwnId : public testing::TestWithParam<OwnIdCase> {};

TEST_P(RefuseOwnId, StarterIsNoInstance)
{
	const OwnIdCase &c = GetParam();
	if (c.pid_one)
		KVOR_REQUIRE_ROOT(); // a pid namespace of its own
	SyslogCatcher log;
	kt::make_dirs(kt::svcd_dir);
	unlink(kt::svcd_pid.c_str());
	const host::Hosted h = host::run([&c](host::Report &r) {
		const auto start = [&c, &r] {
			kt::write_file(kt::svcd_pid, std::to_string(getpid()) + "\n");
			host::call_daemon({.name = "svcd", .options = KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE | c.options},
			                  r);
		};
		if (!c.pid_one)
			return start();
		if (unshare(CLONE_NEWPID) != 0) {
			r.note = std::string("unshare: ") + std::strerror(errno);
			r.pid = r.host;
			return;
		}
		std::fflush(nullptr);
		const pid_t first = fork();
		if (first == 0)
			return start(); // this process reports
		kt::reap(first);
		_exit(0);
	});
	ASSERT_RECEIVED(h);
	ASSERT_EQ(h.report.note, "");
	EXPECT_EQ(h.report.result, 0);
	EXPECT_EQ(h.report.text, "No error.");
	EXPECT_EQ(h.report.err, caller_errno);
	if (c.pid_one) {
		EXPECT_EQ(h.report.pid, 1);
	}
	if ((c.options & KVOR_NO_DETACH) == 0) {
		EXPECT_NE(h.report.pid, h.report.host) << "not detached";
		EXPECT_EQ(h.host_exit, 0) << "the starter's status";
	}
	EXPECT_EQ(kt::read_file(kt::svcd_pid), std::to_string(h.report.pid) + "\n");
	EXPECT_EQ(log.drain(), std::vector<LogLine>{started});
}

INSTANTIATE_TEST_SUITE_P(RefuseIfRunning, RefuseOwnId,
                         testing::Values(OwnIdCase{"Foreground", KVOR_NO_DETACH, false},
                                         // The daemon is another id; the file named its starter.
                                         OwnIdCase{"Detaching", 0, false},
                                         OwnIdCase{"PidOneInItsNamespace", KVOR_NO_DETACH, true}),
                         kt::case_name);

// ---------------------------------------------------------------------------
// The PID file names the process the call returned in.

TEST(PidFile, WrittenByTheCallerInTheForeground)
{
	SyslogCatcher log;
	kt::make_dirs(kt::svcd_dir);
	const host::Hosted h = host::run([](host::Report &r) {
		host::call_daemon({.name = "/usr/sbin/svcd", .options = KVOR_CREATE_PID_FILE | KVOR_NO_DETACH},
		                  r);
	});
	ASSERT_RECEIVED(h);
	EXPECT_EQ(h.report.result, 0);
	EXPECT_EQ(h.report.text, "No error.");
	EXPECT_EQ(h.report.pid, h.report.host);
	EXPECT_EQ(kt::read_file(kt::svcd_pid), std::to_string(h.report.host) + "\n");
	EXPECT_EQ(kt::file_mode(kt::svcd_pid), 0644);
	EXPECT_EQ(log.drain(), std::vector<LogLine>{started});
}

// Start requests that detach: the host ends inside the call, with 0 when the
// start succeeded and 1 when it failed, and the result arrives from its
// child, in a session of its own.
struct DetachCase {
	const char *name;
	host::Call call;
	int result = 0;
	mode_t umask = 0777;
	bool keeps_cwd = false;
	bool keeps_streams = false;
	std::vector<LogLine> log = {started};
	int err = caller_errno;
	void (*setup)() = nullptr; // in the test, before the host starts
};

class Detached : public testing::TestWithParam<DetachCase> {};
void PrintTo(const DetachCase &c, std::ostream *os) { kt::print_case(c, os); }

TEST_P(Detached, ResultArrivesFromTheChild)
{
	const DetachCase &c = GetParam();
	SyslogCatcher log;
	kt::make_dirs(kt::svcd_dir);
	if (c.setup != nullptr)
		c.setup();
	// Standard output goes to a file of its own, so that a kept stream is told
	// apart from one sent to /dev/null whatever the test's own output is.
	const std::string host_out = "/tmp/host.out";
	const host::Hosted h = host::run([&](host::Report &r) {
		umask(host_umask);
		const int out = open(host_out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
		if (out >= 0)
			dup2(out, STDOUT_FILENO);
		host::call_daemon(c.call, r);
	});
	ASSERT_RECEIVED(h);
	const host::Report &r = h.report;
	EXPECT_EQ(h.host_exit, c.result == 0 ? 0 : 1) << "the caller's exit status";
	EXPECT_NE(r.pid, r.host) << "did not detach";
	EXPECT_EQ(r.sid, r.pid) << "not in a session of its own";
	EXPECT_NE(r.ppid, r.host);
	EXPECT_EQ(r.result, c.result);
	EXPECT_EQ(r.text, translated_text(c.result));
	EXPECT_EQ(r.err, c.err) << std::strerror(r.err);
	EXPECT_EQ(r.umask, c.umask);
	EXPECT_EQ(r.cwd, c.keeps_cwd ? cwd() : "/");
	EXPECT_EQ(r.out, c.keeps_streams ? host_out : "/dev/null");
	// What a case put at the path stays; it is not read (a FIFO would block).
	const std::string recorded = c.setup != nullptr ? "" : kt::read_file(kt::svcd_pid);
	if (c.result == 0)
		EXPECT_EQ(recorded, std::to_string(r.pid) + "\n") << "not written by the child";
	else if (c.setup != nullptr)
		EXPECT_NE(kt::file_mode(kt::svcd_pid), -1) << "what the case put at the path went";
	else
		EXPECT_FALSE(kt::exists(kt::svcd_pid)) << recorded;
	EXPECT_FALSE(kt::exists(kt::unknown_pid));
	EXPECT_EQ(log.drain(), c.log);
}

const DetachCase detach_cases[] = {
	{.name = "PidFileWrittenAfterDetaching",
	 .call = {.name = "/usr/sbin/svcd", .options = KVOR_CREATE_PID_FILE}},
	{.name = "MaskAppliedAfterDetaching",
	 .call = {.name = "svcd", .mask = &mask_027, .options = KVOR_CREATE_PID_FILE},
	 .umask = mask_027},
	{.name = "NoChdirKeepsTheDirectory",
	 .call = {.name = "svcd", .options = KVOR_CREATE_PID_FILE | KVOR_NO_CHDIR},
	 .keeps_cwd = true},
	{.name = "NoCloseKeepsTheStreams",
	 .call = {.name = "svcd", .options = KVOR_CREATE_PID_FILE | KVOR_NO_CLOSE},
	 .keeps_streams = true},
	{.name = "IgnoredBitsChangeNothing",
	 .call = {.name = "svcd", .options = KVOR_CREATE_PID_FILE | ignored_bits}},
	// Without the refuse check nothing looks at the name before detaching.
	{.name = "EmptyBaseNameFailsInTheChild",
	 .call = {.name = "svcd/", .options = KVOR_CREATE_PID_FILE},
	 .result = KVOR_ERR_PID_NAME,
	 .log = {}},
	// Failures after the fork, each in its own step: the caller's process
	// ends with 1, the child's result, lines and errno are the step's.
	{.name = "MissingRunDirectoryFailsInTheChild",
	 .call = {.name = "nodir", .options = KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE},
	 .result = KVOR_ERR_PID_CREATE,
	 .log = cannot_create("/var/run/nodir/nodir.pid", ENOENT),
	 .err = ENOENT},
	{.name = "UnknownUserFailsInTheChild",
	 .call = {.name = "svcd", .user = "nosuchuser", .group = "svc", .options = KVOR_CREATE_PID_FILE},
	 .result = KVOR_ERR_GET_UID,
	 .log = {{LOG_ERR, "Couldn't get uid for user \"nosuchuser\"."}}},
	{.name = "FifoAtThePathIsRefusedInTheChild",
	 .call = {.name = "svcd", .options = KVOR_CREATE_PID_FILE},
	 .result = KVOR_ERR_PID_CREATE,
	 .log = cannot_create(kt::svcd_pid, EINVAL),
	 .err = EINVAL,
	 .setup = [] { mkfifo(kt::svcd_pid.c_str(), 0644); }},
};

INSTANTIATE_TEST_SUITE_P(Entry, Detached, testing::ValuesIn(detach_cases),
                         kt::case_name);

// The caller's process ends only once the PID file names the daemon: a
// service manager that reads the file when its starter has been reaped
// never misses it.
TEST(CallersExit, PidFileNamesTheDaemonWhenTheCallerIsReaped)
{
	kt::make_dirs(kt::svcd_dir);
	for (int round = 0; round < 40; ++round) {
		unlink(kt::svcd_pid.c_str());
		kt::Pipe daemon_pid;
		kt::Pipe stay;
		const kt::Ending ended = kt::run_child([&] {
			stay.close_write();
			const int r = kvor_daemon("svcd", nullptr, nullptr, nullptr,
			                          KVOR_CREATE_PID_FILE | KVOR_NO_CLOSE | KVOR_QUIET, nullptr);
			daemon_pid.send(std::to_string(r == 0 ? getpid() : r));
			daemon_pid.close_write();
			stay.receive_all(20000);
			return 0;
		});
		const std::string at_reap = kt::exists(kt::svcd_pid) ? kt::read_file(kt::svcd_pid) : "<none>";
		daemon_pid.close_write();
		const std::string daemon = daemon_pid.receive_all();
		stay.close_write();
		ASSERT_EQ(ended.exit_code(), 0) << "round " << round;
		ASSERT_EQ(at_reap, daemon + "\n") << "round " << round << ": the file when the caller was reaped";
	}	// The daemons left with _exit, which removes nothing.
	unlink(kt::svcd_pid.c_str());
}

// The daemon holds what the caller held, with the standard streams as the
// options say: the report channel is gone and nothing else was opened.
struct FdCase {
	const char *name;
	bool close_stdio; // the caller has closed descriptors 0 to 2
	int options;
	std::string streams; // what 0 to 2 are in the daemon
	bool close_stderr_only = false; // the caller has closed descriptor 2 alone
};
void PrintTo(const FdCase &c, std::ostream *os) { kt::print_case(c, os); }

// Every open descriptor, as "fd:target;".
std::string open_descriptors()
{
	std::string listed;
	for (int fd = 0; fd < 1024; ++fd) {
		if (fcntl(fd, F_GETFD) < 0)
			continue;
		listed += std::to_string(fd) + ":" + host::link_of(("/proc/self/fd/" + std::to_string(fd)).c_str()) + ";";
	}
	return listed;
}

// What descriptors 0 to 2 are, as "target;" each, "closed" for a closed one.
std::string stream_targets()
{
	std::string streams;
	for (int fd = 0; fd <= 2; ++fd)
		streams += (fcntl(fd, F_GETFD) < 0 ? "closed"
		                                   : host::link_of(("/proc/self/fd/" + std::to_string(fd)).c_str())) +
		           std::string(";");
	return streams;
}

class Descriptors : public testing::TestWithParam<FdCase> {};

TEST_P(Descriptors, TheDaemonHoldsTheCallersAndNoMore)
{
	const FdCase &c = GetParam();
	kt::make_dirs(kt::svcd_dir);
	unlink(kt::svcd_pid.c_str());
	kt::Pipe seen;
	const kt::Ending ended = kt::run_child([&] {
		seen.close_read();
		// Streams of its own, so that kept ones are told from /dev/null.
		const int own = open("/tmp/caller-streams", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
		for (int fd = 0; fd <= 2; ++fd)
			c.close_stdio || (c.close_stderr_only && fd == 2) ? close(fd) : dup2(own, fd);
		close(own);
		const std::string streams_before = stream_targets();
		// The standard streams' own lines are left out: the options decide them.
		const std::string before = open_descriptors();
		const int r = kvor_daemon("svcd", nullptr, nullptr, nullptr,
		                          c.options | KVOR_CREATE_PID_FILE | KVOR_QUIET, nullptr);
		std::string after = open_descriptors();
		const std::string streams = stream_targets();
		for (int fd = 0; fd <= 2; ++fd) {
			const std::string target = host::link_of(("/proc/self/fd/" + std::to_string(fd)).c_str());
			const std::string line = std::to_string(fd) + ":" + target + ";";
			if (after.rfind(line, 0) == 0)
				after.erase(0, line.size());
		}
		std::string kept = before;
		for (int fd = 0; fd <= 2; ++fd) {
			const std::string prefix = std::to_string(fd) + ":";
			if (kept.rfind(prefix, 0) == 0)
				kept.erase(0, kept.find(';') + 1);
		}
		kt::Report out;
		out.add("result", r);
		out.add("own", getsid(0) == getpid() ? "yes" : "no");
		out.add("streams", streams == streams_before ? "kept" : streams);
		out.add("rest-kept", after == kept ? "yes" : before + " became " + after);
		seen.send(out.text());
		return 0;
	});
	const kt::Fields got = kt::parse(seen.receive_all());
	EXPECT_EQ(ended.exit_code(), 0) << "the caller's exit status";
	const kt::Fields want = {
		{"result", "0"}, {"own", "yes"}, {"streams", c.streams}, {"rest-kept", "yes"}};
	EXPECT_EQ(got, want);
	unlink(kt::svcd_pid.c_str());
}

const std::string nulls = "/dev/null;/dev/null;/dev/null;";
const FdCase fd_cases[] = {
	{"StreamsToNull", false, 0, nulls},
	{"StreamsKept", false, KVOR_NO_CLOSE, "kept"},
	{"ClosedStreamsToNull", true, 0, nulls},
	{"ClosedStreamsStayClosed", true, KVOR_NO_CLOSE, "kept"},
	// The lowest free descriptor is 2: the null device opened there would be
	// closed again once it had been copied onto the streams.
	{"OnlyStderrClosedToNull", false, 0, nulls, true},
	{"OnlyStderrClosedStaysClosed", false, KVOR_NO_CLOSE, "kept", true},
};

INSTANTIATE_TEST_SUITE_P(CallersExit, Descriptors, testing::ValuesIn(fd_cases),
                         kt::case_name);

// What glibc's daemon() refuses before the fork is refused in the caller's
// own process: it stays, with the step's errno.
TEST(DetachRefused, NoFreeDescriptorFailsInTheCallersProcess)
{
	SyslogCatcher log;
	kt::make_dirs(kt::svcd_dir);
	unlink(kt::svcd_pid.c_str());
	const host::Hosted h = host::run([](host::Report &r) {
		// Connected now: the library's line needs no descriptor of its own.
		openlog(nullptr, LOG_NDELAY, LOG_USER);
		const rlimit few{64, 64};
		setrlimit(RLIMIT_NOFILE, &few);
		while (dup(0) >= 0) {
		}
		host::call_daemon({.name = "svcd", .options = KVOR_CREATE_PID_FILE}, r);
	});
	ASSERT_RECEIVED(h);
	EXPECT_EQ(h.host_exit, 0);
	EXPECT_EQ(h.report.pid, h.report.host);
	EXPECT_EQ(h.report.result, KVOR_ERR_FORK);
	EXPECT_EQ(h.report.err, EMFILE) << std::strerror(h.report.err);
	const std::vector<LogLine> want = {{LOG_ERR, std::string("Failed daemon(). ") + std::strerror(EMFILE)}};
	EXPECT_EQ(log.drain(), want);
	EXPECT_FALSE(kt::exists(kt::svcd_pid));
}

// What is bound over /dev/null: a file, or another character device.
struct ImpostorCase {
	const char *name;
	const char *source;
	bool regular; // a file, which must not have received the daemon's output
};
void PrintTo(const ImpostorCase &c, std::ostream *os) { kt::print_case(c, os); }

class NullImpostor : public testing::TestWithParam<ImpostorCase> {};

TEST_P(NullImpostor, FailsWithENODEVInTheCallersProcess)
{
	KVOR_REQUIRE_ROOT(); // a mount namespace of its own, to bind over /dev/null
	const ImpostorCase &c = GetParam();
	SyslogCatcher log;
	kt::make_dirs(kt::svcd_dir);
	unlink(kt::svcd_pid.c_str());
	if (c.regular)
		kt::write_file(c.source, "");
	const host::Hosted h = host::run([&c](host::Report &r) {
		// "none" where the kernel ignores the text: valgrind rejects null ones.
		if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    mount(c.source, "/dev/null", "none", MS_BIND, nullptr) != 0) {
			r.note = std::string("fail: cannot bind over /dev/null: ") + std::strerror(errno);
			r.pid = r.host;
			return;
		}
		host::call_daemon({.name = "svcd", .options = KVOR_CREATE_PID_FILE}, r);
	});
	ASSERT_RECEIVED(h);
	ASSERT_EQ(h.report.note, "");
	EXPECT_EQ(h.host_exit, 0);
	EXPECT_EQ(h.report.pid, h.report.host);
	EXPECT_EQ(h.report.result, KVOR_ERR_FORK);
	EXPECT_EQ(h.report.err, ENODEV) << std::strerror(h.report.err);
	const std::vector<LogLine> want = {{LOG_ERR, std::string("Failed daemon(). ") + std::strerror(ENODEV)}};
	EXPECT_EQ(log.drain(), want);
	EXPECT_FALSE(kt::exists(kt::svcd_pid));
	if (c.regular) {
		EXPECT_EQ(kt::read_file(c.source), "") << "the daemon's output went to the impostor";
	}
}

INSTANTIATE_TEST_SUITE_P(DetachRefused, NullImpostor,
                         testing::Values(ImpostorCase{"RegularFile", "/tmp/not-null", true},
                                         // Reads as endless zeros and takes any write.
                                         ImpostorCase{"ZeroDevice", "/dev/zero", false}),
                         kt::case_name);

// ---------------------------------------------------------------------------
// Detaching that fails for real: the fork itself is refused.

struct ForkBlocker {
	const char *name;
	// Makes fork() fail in the calling process; false with a reason in the
	// report when it cannot (a filter's result goes in its denial).
	bool (*apply)(host::Report &r);
};

bool seccomp_refuses_clone(host::Report &r)
{
	r.denial = kt::deny_fork();
	return r.denial == 0;
}

// Root is exempt from RLIMIT_NPROC, so root becomes the sandbox's svc first.
bool process_limit_refuses_fork(host::Report &r)
{
	if (geteuid() == 0 &&
	    (setgroups(0, nullptr) != 0 || setgid(kt::svc_gid) != 0 || setuid(kt::svc_uid) != 0)) {
		r.note = std::string("cannot become svc: ") + std::strerror(errno);
		return false;
	}
	const rlimit none{0, 0};
	if (setrlimit(RLIMIT_NPROC, &none) != 0) {
		r.note = std::string("setrlimit: ") + std::strerror(errno);
		return false;
	}
	return true;
}

class DetachFailure : public testing::TestWithParam<ForkBlocker> {};
void PrintTo(const ForkBlocker &c, std::ostream *os) { kt::print_case(c, os); }

TEST_P(DetachFailure, ReturnsForkErrorWithTheFailuresErrno)
{
	SyslogCatcher log;
	// The svc host must reach the catcher, which root bound.
	chmod("/dev/log", 0666);
	kt::make_dirs(kt::svcd_dir, 0777);
	const host::Hosted h = host::run([](host::Report &r) {
		if (!GetParam().apply(r)) {
			r.pid = r.host;
			return;
		}
		host::call_daemon({.name = "svcd", .options = KVOR_CREATE_PID_FILE}, r);
	});
	ASSERT_RECEIVED(h);
	KVOR_REQUIRE_DENIAL(h.report.denial, "fork");
	if (!h.report.note.empty())
		GTEST_SKIP() << h.report.note;
	EXPECT_EQ(h.report.result, KVOR_ERR_FORK);
	EXPECT_EQ(h.report.text, "The fork operation failed.");
	EXPECT_EQ(h.report.err, EAGAIN) << std::strerror(h.report.err);
	EXPECT_EQ(h.report.pid, h.report.host);
	EXPECT_FALSE(kt::exists(kt::svcd_pid));
	const std::vector<LogLine> want = {
		{LOG_ERR, std::string("Failed daemon(). ") + std::strerror(EAGAIN)}};
	EXPECT_EQ(log.drain(), want);
}

INSTANTIATE_TEST_SUITE_P(Entry, DetachFailure,
                         testing::Values(ForkBlocker{"Seccomp", seccomp_refuses_clone},
                                         ForkBlocker{"ProcessLimit", process_limit_refuses_fork}),
                         kt::case_name);

// ---------------------------------------------------------------------------
// Stop requests.

TEST(StopRequest, QuietIsIgnoredAndClearAfterwards)
{
	SyslogCatcher log;
	const host::Hosted h = host::run([](host::Report &r) {
		host::call_daemon({.name = "svcd", .options = KVOR_KILL_RUNNING | KVOR_QUIET},
		                  r);
		r.follow_up = kvor_create_pid_file();
	});
	ASSERT_RECEIVED(h);
	EXPECT_EQ(h.report.result, KVOR_ERR_KILL);
	EXPECT_EQ(h.report.text, "Failed to kill running daemon.");
	EXPECT_EQ(h.report.err, caller_errno);
	EXPECT_EQ(h.report.follow_up, KVOR_ERR_PID_CREATE);
	// Nothing recorded: the read leaves the errno of 0 the call started with.
	std::vector<LogLine> want = {{LOG_WARNING, std::string("Failed to kill daemon: ") + std::strerror(0)}};
	for (const LogLine &line : cannot_create(kt::svcd_pid, ENOENT))
		want.push_back(line);
	EXPECT_EQ(log.drain(), want);
}

// Once the daemon has reported, the channel's end is forgotten: a later
// call in the daemon closes nothing the daemon has opened since, though the
// number is free for reuse.
TEST(SecondCall, InTheDaemonLeavesItsDescriptorsOpen)
{
	const host::Hosted h = host::run([](host::Report &r) {
		host::call_daemon({.name = "svcd", .options = KVOR_QUIET}, r);
		if (r.result != 0)
			return;
		std::vector<int> opened;
		for (int i = 0; i < 16; ++i)
			opened.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
		r.follow_up = kvor_daemon(nullptr, nullptr, nullptr, nullptr, KVOR_NO_DETACH | KVOR_QUIET, nullptr);
		for (const int fd : opened)
			if (fd < 0 || fcntl(fd, F_GETFD) < 0)
				r.out = "descriptor " + std::to_string(fd) + " closed by the second call";
	});
	ASSERT_RECEIVED(h);
	EXPECT_EQ(h.report.result, 0);
	EXPECT_NE(h.report.pid, h.report.host) << "not detached";
	EXPECT_EQ(h.report.follow_up, 0);
	EXPECT_EQ(h.report.out.rfind("descriptor", 0), std::string::npos) << h.report.out;
}

// Quiet governs the start that asked for it: a later stop request in the
// same process clears it and logs.
TEST(StopRequest, LogsAfterAQuietStartInTheSameProcess)
{
	SyslogCatcher log;
	const host::Hosted h = host::run([](host::Report &r) {
		host::call_daemon({.name = "svcd", .options = KVOR_NO_DETACH | KVOR_QUIET}, r);
		r.follow_up = r.result;
		host::call_daemon({.options = KVOR_KILL_RUNNING}, r);
	});
	ASSERT_RECEIVED(h);
	EXPECT_EQ(h.report.follow_up, 0) << "the quiet start";
	EXPECT_EQ(h.report.result, KVOR_ERR_KILL);
	EXPECT_EQ(h.report.err, caller_errno);
	const std::vector<LogLine> want = {{LOG_WARNING, std::string("Failed to kill daemon: ") + std::strerror(0)}};
	EXPECT_EQ(log.drain(), want);
}

TEST(StopRequest, NullNameStopsTheInstanceOfTheEarlierName)
{
	SyslogCatcher log;
	kt::make_dirs(kt::svcd_dir);
	const host::Hosted instance = host::run(
		[](host::Report &r) {
			host::call_daemon({.name = "svcd", .options = KVOR_CREATE_PID_FILE}, r);
		},
		true);
	ASSERT_RECEIVED(instance);
	ASSERT_EQ(instance.report.result, 0);
	const pid_t daemon = instance.report.pid;
	ASSERT_TRUE(kt::alive(daemon));

	const host::Hosted stopper = host::run([](host::Report &r) {
		host::call_daemon({.name = "/usr/sbin/svcd", .options = KVOR_NO_DETACH | KVOR_QUIET},
		                  r);
		r.follow_up = r.result;
		host::call_daemon({.options = KVOR_KILL_RUNNING}, r);
	});
	ASSERT_RECEIVED(stopper);
	EXPECT_EQ(stopper.report.follow_up, 0) << "the first call";
	EXPECT_EQ(stopper.report.result, 0);
	EXPECT_EQ(stopper.report.text, "No error.");
	EXPECT_EQ(stopper.report.err, caller_errno);
	EXPECT_FALSE(kt::alive(daemon));
	EXPECT_FALSE(kt::exists(kt::svcd_pid));
	EXPECT_EQ(log.drain(), std::vector<LogLine>{started}) << "only the instance's own start logs";
}

} // namespace
