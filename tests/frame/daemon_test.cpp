// kvor_daemon end to end, through the public header and libkvor.so only. Each
// case runs its calls in a forked host process, so the library's state starts
// fresh in every case even when the binary runs all of them in one process.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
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

std::string text_of(int result) { return kvor_translated_error(result); }

std::vector<LogLine> cannot_create(const std::string &path, int err)
{
	const std::string e = std::strerror(err);
	return {{LOG_ERR, "Cant create pid file " + path + ". " + e},
	        {LOG_ERR, "Could not create PID file " + path + ": " + e}};
}

// Fails the test when no report came back, so that callers can read it.
#define ASSERT_RECEIVED(hosted) \
	ASSERT_TRUE((hosted).received) << "no report; host wait status " << (hosted).host_status

// ---------------------------------------------------------------------------
// Requests that end in the caller's own process: the foreground and every
// failure caught before detaching. Nothing about the process may change but
// what the case names.

struct ForegroundCase {
	const char *label;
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
void PrintTo(const ForegroundCase &c, std::ostream *os) { *os << c.label; }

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
	EXPECT_EQ(r.text, c.call.want_text ? text_of(c.result) : "<untouched>");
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
	{.label = "NoDetachLogsSuccess",
	 .call = {.options = KVOR_NO_DETACH},
	 .log = {started},
	 .follow_up = true,
	 .follow_up_result = KVOR_ERR_PID_NAME},
	{.label = "NoDetachQuietLogsNothing", .call = {.options = KVOR_NO_DETACH | KVOR_QUIET}},
	{.label = "IgnoredBitsChangeNothing",
	 .call = {.options = KVOR_NO_DETACH | ignored_bits},
	 .log = {started}},
	{.label = "MaskAppliedInTheForeground",
	 .call = {.mask = &mask_027, .options = KVOR_NO_DETACH},
	 .log = {started},
	 .umask_after = mask_027},
	// The name is stored and quiet set before the pairing check: the
	// follow-up finds the name (-992, not -987) and logs nothing.
	{.label = "UserWithoutGroup",
	 .call = {.name = "svcd",
	          .mask = &mask_027,
	          .user = "svc",
	          .options = KVOR_QUIET | KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE},
	 .result = KVOR_ERR_USER_GROUP_PAIR,
	 .follow_up = true,
	 .follow_up_result = KVOR_ERR_PID_CREATE},
	{.label = "GroupWithoutUser",
	 .call = {.name = "/usr/sbin/svcd", .group = "svc", .options = KVOR_CREATE_PID_FILE},
	 .result = KVOR_ERR_USER_GROUP_PAIR,
	 .log = cannot_create(kt::svcd_pid, ENOENT),
	 .follow_up = true,
	 .follow_up_result = KVOR_ERR_PID_CREATE},
	{.label = "RefuseWithoutName",
	 .call = {.options = KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH},
	 .result = KVOR_ERR_PID_NAME},
	{.label = "RefuseWithEmptyBaseName",
	 .call = {.name = "svcd/", .options = KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE},
	 .result = KVOR_ERR_PID_NAME},
	{.label = "RefuseWithNothingRecordedRunsOn",
	 .call = {.name = "svcd", .options = KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH},
	 .log = {started}},
	{.label = "ErrorTextNullOnSuccess",
	 .call = {.options = KVOR_NO_DETACH, .want_text = false},
	 .log = {started}},
	{.label = "ErrorTextNullOnFailure",
	 .call = {.name = "svcd", .user = "svc", .options = KVOR_NO_DETACH, .want_text = false},
	 .result = KVOR_ERR_USER_GROUP_PAIR},
};

INSTANTIATE_TEST_SUITE_P(Entry, Foreground, testing::ValuesIn(foreground_cases),
                         [](const auto &info) { return std::string(info.param.label); });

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
	const char *label;
	host::Call call;
	int result = 0;
	mode_t umask = 0777;
	bool keeps_cwd = false;
	bool keeps_streams = false;
	std::vector<LogLine> log = {started};
};

class Detached : public testing::TestWithParam<DetachCase> {};
void PrintTo(const DetachCase &c, std::ostream *os) { *os << c.label; }

TEST_P(Detached, ResultArrivesFromTheChild)
{
	const DetachCase &c = GetParam();
	SyslogCatcher log;
	kt::make_dirs(kt::svcd_dir);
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
	EXPECT_EQ(kt::exit_code(h.host_status), c.result == 0 ? 0 : 1) << "the caller's exit status";
	EXPECT_NE(r.pid, r.host) << "did not detach";
	EXPECT_EQ(r.sid, r.pid) << "not in a session of its own";
	EXPECT_NE(r.ppid, r.host);
	EXPECT_EQ(r.result, c.result);
	EXPECT_EQ(r.text, text_of(c.result));
	EXPECT_EQ(r.err, caller_errno);
	EXPECT_EQ(r.umask, c.umask);
	EXPECT_EQ(r.cwd, c.keeps_cwd ? cwd() : "/");
	EXPECT_EQ(r.out, c.keeps_streams ? host_out : "/dev/null");
	const std::string recorded = kt::read_file(kt::svcd_pid);
	if (c.result == 0)
		EXPECT_EQ(recorded, std::to_string(r.pid) + "\n") << "not written by the child";
	else
		EXPECT_FALSE(kt::exists(kt::svcd_pid)) << recorded;
	EXPECT_FALSE(kt::exists(kt::unknown_pid));
	EXPECT_EQ(log.drain(), c.log);
}

const DetachCase detach_cases[] = {
	{.label = "PidFileWrittenAfterDetaching",
	 .call = {.name = "/usr/sbin/svcd", .options = KVOR_CREATE_PID_FILE}},
	{.label = "MaskAppliedAfterDetaching",
	 .call = {.name = "svcd", .mask = &mask_027, .options = KVOR_CREATE_PID_FILE},
	 .umask = mask_027},
	{.label = "NoChdirKeepsTheDirectory",
	 .call = {.name = "svcd", .options = KVOR_CREATE_PID_FILE | KVOR_NO_CHDIR},
	 .keeps_cwd = true},
	{.label = "NoCloseKeepsTheStreams",
	 .call = {.name = "svcd", .options = KVOR_CREATE_PID_FILE | KVOR_NO_CLOSE},
	 .keeps_streams = true},
	{.label = "IgnoredBitsChangeNothing",
	 .call = {.name = "svcd", .options = KVOR_CREATE_PID_FILE | ignored_bits}},
	// Without the refuse check nothing looks at the name before detaching.
	{.label = "EmptyBaseNameFailsInTheChild",
	 .call = {.name = "svcd/", .options = KVOR_CREATE_PID_FILE},
	 .result = KVOR_ERR_PID_NAME,
	 .log = {}},
};

INSTANTIATE_TEST_SUITE_P(Entry, Detached, testing::ValuesIn(detach_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Detaching that fails for real: the fork itself is refused.

struct ForkBlocker {
	const char *label;
	// Makes fork() fail in the calling process; false with a reason when it cannot.
	bool (*apply)(std::string &why);
};

bool seccomp_refuses_clone(std::string &why)
{
	const int rc = kt::deny_fork();
	if (rc != 0)
		why = (kt::seccomp_refused(rc) ? "seccomp filter unavailable (no libseccomp, or qemu-user): "
		                               : "fail: seccomp filter refused on a real kernel: ") +
		      kt::text_of(-rc);
	return rc == 0;
}

// Root is exempt from RLIMIT_NPROC, so root becomes the sandbox's svc first.
bool process_limit_refuses_fork(std::string &why)
{
	constexpr uid_t svc = 4101;
	if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(svc) != 0 || setuid(svc) != 0)) {
		why = std::string("cannot become svc: ") + std::strerror(errno);
		return false;
	}
	const rlimit none{0, 0};
	if (setrlimit(RLIMIT_NPROC, &none) != 0) {
		why = std::string("setrlimit: ") + std::strerror(errno);
		return false;
	}
	return true;
}

class DetachFailure : public testing::TestWithParam<ForkBlocker> {};
void PrintTo(const ForkBlocker &c, std::ostream *os) { *os << c.label; }

TEST_P(DetachFailure, ReturnsForkErrorWithTheFailuresErrno)
{
	SyslogCatcher log;
	// The svc host must reach the catcher, which root bound.
	chmod("/dev/log", 0666);
	kt::make_dirs(kt::svcd_dir, 0777);
	const host::Hosted h = host::run([](host::Report &r) {
		std::string why;
		if (!GetParam().apply(why)) {
			r.note = why;
			r.pid = r.host;
			return;
		}
		host::call_daemon({.name = "svcd", .options = KVOR_CREATE_PID_FILE}, r);
	});
	ASSERT_RECEIVED(h);
	if (h.report.note.rfind("fail: ", 0) == 0)
		FAIL() << h.report.note;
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
                         [](const auto &info) { return std::string(info.param.label); });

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
