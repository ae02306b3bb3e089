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

#ifdef KVOR_TEST_SECCOMP
#include <seccomp.h>
#endif

#include "host.h"
#include "kvor.h"
#include "kvor_test.h"

namespace {

using host::entry_errno;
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
	int result;
	std::vector<LogLine> log;
	// A kvor_create_pid_file() made after the call shows which name and
	// quiet setting the call left behind.
	bool follow_up;
	int follow_up_result;
	mode_t umask_after;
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
	EXPECT_EQ(r.err, entry_errno);
	EXPECT_EQ(r.pid, r.host) << "the call detached";
	EXPECT_EQ(r.umask, c.umask_after);
	EXPECT_EQ(r.cwd, cwd());
	EXPECT_EQ(r.follow_up, c.follow_up ? c.follow_up_result : no_follow_up);
	EXPECT_EQ(log.drain(), c.log);
	EXPECT_FALSE(kt::exists("/var/run/unknown.pid"));
	EXPECT_FALSE(kt::exists("/var/run/svcd/svcd.pid"));
}

const mode_t *const no_mask = nullptr;

const ForegroundCase foreground_cases[] = {
	{"NoDetachLogsSuccess", {nullptr, no_mask, nullptr, nullptr, KVOR_NO_DETACH, true}, 0,
	 {started}, true, KVOR_ERR_PID_NAME, host_umask},
	{"NoDetachQuietLogsNothing",
	 {nullptr, no_mask, nullptr, nullptr, KVOR_NO_DETACH | KVOR_QUIET, true}, 0, {}, false, 0,
	 host_umask},
	{"IgnoredBitsChangeNothing",
	 {nullptr, no_mask, nullptr, nullptr, KVOR_NO_DETACH | ignored_bits, true}, 0, {started},
	 false, 0, host_umask},
	{"MaskAppliedInTheForeground", {nullptr, &mask_027, nullptr, nullptr, KVOR_NO_DETACH, true},
	 0, {started}, false, 0, mask_027},
	// The name is stored and quiet set before the pairing check: the
	// follow-up finds the name (-992, not -987) and logs nothing.
	{"UserWithoutGroup",
	 {"svcd", &mask_027, "svc", nullptr,
	  KVOR_QUIET | KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE, true},
	 KVOR_ERR_USER_GROUP_PAIR, {}, true, KVOR_ERR_PID_CREATE, host_umask},
	{"GroupWithoutUser", {"/usr/sbin/svcd", no_mask, nullptr, "svc", KVOR_CREATE_PID_FILE, true},
	 KVOR_ERR_USER_GROUP_PAIR, cannot_create("/var/run/svcd/svcd.pid", ENOENT), true,
	 KVOR_ERR_PID_CREATE, host_umask},
	{"RefuseWithoutName",
	 {nullptr, no_mask, nullptr, nullptr, KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH, true},
	 KVOR_ERR_PID_NAME, {}, false, 0, host_umask},
	{"RefuseWithEmptyBaseName",
	 {"svcd/", no_mask, nullptr, nullptr, KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE, true},
	 KVOR_ERR_PID_NAME, {}, false, 0, host_umask},
	{"RefuseWithNothingRecordedRunsOn",
	 {"svcd", no_mask, nullptr, nullptr, KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH, true}, 0,
	 {started}, false, 0, host_umask},
	{"ErrorTextNullOnSuccess", {nullptr, no_mask, nullptr, nullptr, KVOR_NO_DETACH, false}, 0,
	 {started}, false, 0, host_umask},
	{"ErrorTextNullOnFailure", {"svcd", no_mask, "svc", nullptr, KVOR_NO_DETACH, false},
	 KVOR_ERR_USER_GROUP_PAIR, {}, false, 0, host_umask},
};

INSTANTIATE_TEST_SUITE_P(Entry, Foreground, testing::ValuesIn(foreground_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// A live recorded instance refuses the start before anything changes.

TEST(RefuseIfRunning, LiveRecordedProcessRefusesWithItsId)
{
	SyslogCatcher log;
	kt::make_dirs("/var/run/svcd");
	const pid_t running = kt::spawn_sleeper();
	kt::write_file("/var/run/svcd/svcd.pid", std::to_string(running) + "\n");

	const host::Hosted h = host::run([](host::Report &r) {
		host::call_daemon({"svcd", nullptr, nullptr, nullptr,
		                   KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE, true},
		                  r);
	});
	kill(running, SIGKILL);
	kt::reap(running);

	ASSERT_RECEIVED(h);
	EXPECT_EQ(h.report.result, KVOR_ERR_ALREADY_RUNNING);
	EXPECT_STREQ(h.report.text, "Can't start daemon. Already running.");
	EXPECT_EQ(h.report.err, entry_errno);
	EXPECT_EQ(h.report.pid, h.report.host) << "detached although refused";
	const std::vector<LogLine> want = {
		{LOG_ERR, "Daemon already running on PID " + std::to_string(running)}};
	EXPECT_EQ(log.drain(), want);
	EXPECT_EQ(kt::read_file("/var/run/svcd/svcd.pid"), std::to_string(running) + "\n");
}

TEST(RefuseIfRunning, StaleRecordDoesNotRefuse)
{
	SyslogCatcher log;
	kt::make_dirs("/var/run/svcd");
	const pid_t gone = kt::spawn_sleeper();
	kill(gone, SIGKILL);
	kt::reap(gone);
	kt::write_file("/var/run/svcd/svcd.pid", std::to_string(gone) + "\n");

	const host::Hosted h = host::run([](host::Report &r) {
		host::call_daemon({"svcd", nullptr, nullptr, nullptr,
		                   KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE | KVOR_NO_DETACH, true},
		                  r);
	});
	ASSERT_RECEIVED(h);
	EXPECT_EQ(h.report.result, 0);
	EXPECT_EQ(h.report.err, entry_errno);
	EXPECT_EQ(kt::read_file("/var/run/svcd/svcd.pid"), std::to_string(h.report.host) + "\n");
	EXPECT_EQ(log.drain(), std::vector<LogLine>{started});
}

// ---------------------------------------------------------------------------
// The PID file names the process the call returned in.

TEST(PidFile, WrittenByTheCallerInTheForeground)
{
	SyslogCatcher log;
	kt::make_dirs("/var/run/svcd");
	const host::Hosted h = host::run([](host::Report &r) {
		host::call_daemon({"/usr/sbin/svcd", nullptr, nullptr, nullptr,
		                   KVOR_CREATE_PID_FILE | KVOR_NO_DETACH, true},
		                  r);
	});
	ASSERT_RECEIVED(h);
	EXPECT_EQ(h.report.result, 0);
	EXPECT_STREQ(h.report.text, "No error.");
	EXPECT_EQ(h.report.pid, h.report.host);
	EXPECT_EQ(kt::read_file("/var/run/svcd/svcd.pid"), std::to_string(h.report.host) + "\n");
	EXPECT_EQ(kt::file_mode("/var/run/svcd/svcd.pid"), 0644);
	EXPECT_EQ(log.drain(), std::vector<LogLine>{started});
}

// Start requests that detach: the host ends with status 0 inside the call and
// the result arrives from its child, in a session of its own.
struct DetachCase {
	const char *label;
	host::Call call;
	int result;
	mode_t umask;
	bool keeps_cwd;
	bool keeps_streams;
	std::vector<LogLine> log;
};

class Detached : public testing::TestWithParam<DetachCase> {};
void PrintTo(const DetachCase &c, std::ostream *os) { *os << c.label; }

TEST_P(Detached, ResultArrivesFromTheChild)
{
	const DetachCase &c = GetParam();
	SyslogCatcher log;
	kt::make_dirs("/var/run/svcd");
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
	EXPECT_EQ(kt::exit_code(h.host_status), 0) << "the caller's process did not end with 0";
	EXPECT_NE(r.pid, r.host) << "did not detach";
	EXPECT_EQ(r.sid, r.pid) << "not in a session of its own";
	EXPECT_NE(r.ppid, r.host);
	EXPECT_EQ(r.result, c.result);
	EXPECT_EQ(r.text, text_of(c.result));
	EXPECT_EQ(r.err, entry_errno);
	EXPECT_EQ(r.umask, c.umask);
	EXPECT_EQ(r.cwd, c.keeps_cwd ? cwd() : "/");
	EXPECT_EQ(r.out, c.keeps_streams ? host_out : "/dev/null");
	const std::string recorded = kt::read_file("/var/run/svcd/svcd.pid");
	if (c.result == 0)
		EXPECT_EQ(recorded, std::to_string(r.pid) + "\n") << "not written by the child";
	else
		EXPECT_FALSE(kt::exists("/var/run/svcd/svcd.pid")) << recorded;
	EXPECT_FALSE(kt::exists("/var/run/unknown.pid"));
	EXPECT_EQ(log.drain(), c.log);
}

const DetachCase detach_cases[] = {
	{"PidFileWrittenAfterDetaching",
	 {"/usr/sbin/svcd", nullptr, nullptr, nullptr, KVOR_CREATE_PID_FILE, true}, 0, 0777, false,
	 false, {started}},
	{"MaskAppliedAfterDetaching", {"svcd", &mask_027, nullptr, nullptr, KVOR_CREATE_PID_FILE, true},
	 0, mask_027, false, false, {started}},
	{"NoChdirKeepsTheDirectory",
	 {"svcd", nullptr, nullptr, nullptr, KVOR_CREATE_PID_FILE | KVOR_NO_CHDIR, true}, 0, 0777, true,
	 false, {started}},
	{"NoCloseKeepsTheStreams",
	 {"svcd", nullptr, nullptr, nullptr, KVOR_CREATE_PID_FILE | KVOR_NO_CLOSE, true}, 0, 0777, false,
	 true, {started}},
	{"IgnoredBitsChangeNothing",
	 {"svcd", nullptr, nullptr, nullptr, KVOR_CREATE_PID_FILE | ignored_bits, true}, 0, 0777,
	 false, false, {started}},
	// Without the refuse check nothing looks at the name before detaching.
	{"EmptyBaseNameFailsInTheChild", {"svcd/", nullptr, nullptr, nullptr, KVOR_CREATE_PID_FILE, true},
	 KVOR_ERR_PID_NAME, 0777, false, false, {}},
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
#ifdef KVOR_TEST_SECCOMP
	scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
	if (filter == nullptr) {
		why = "seccomp_init failed";
		return false;
	}
	// A refused load then reports the kernel's errno, not libseccomp's ECANCELED.
	seccomp_attr_set(filter, SCMP_FLTATR_API_SYSRAWRC, 1);
	// clone3 reports "not here" so that any fallback lands on clone, which fails.
	int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(clone), 0);
	if (rc == 0)
		rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
	seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(fork), 0);
	seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(vfork), 0);
	if (rc == 0)
		rc = seccomp_load(filter);
	seccomp_release(filter);
	if (rc != 0)
		why = std::string("seccomp filter refused (as under qemu-user): ") + std::strerror(-rc);
	return rc == 0;
#else
	why = "built without libseccomp";
	return false;
#endif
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
	kt::make_dirs("/var/run/svcd", 0777);
	const host::Hosted h = host::run([](host::Report &r) {
		std::string why;
		if (!GetParam().apply(why)) {
			std::snprintf(r.note, sizeof r.note, "%s", why.c_str());
			r.pid = r.host;
			return;
		}
		host::call_daemon({"svcd", nullptr, nullptr, nullptr, KVOR_CREATE_PID_FILE, true}, r);
	});
	ASSERT_RECEIVED(h);
	if (h.report.note[0] != '\0')
		GTEST_SKIP() << h.report.note;
	EXPECT_EQ(h.report.result, KVOR_ERR_FORK);
	EXPECT_STREQ(h.report.text, "The fork operation failed.");
	EXPECT_EQ(h.report.err, EAGAIN) << std::strerror(h.report.err);
	EXPECT_EQ(h.report.pid, h.report.host);
	EXPECT_FALSE(kt::exists("/var/run/svcd/svcd.pid"));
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
		host::call_daemon({"svcd", nullptr, nullptr, nullptr, KVOR_KILL_RUNNING | KVOR_QUIET, true},
		                  r);
		r.follow_up = kvor_create_pid_file();
	});
	ASSERT_RECEIVED(h);
	EXPECT_EQ(h.report.result, KVOR_ERR_KILL);
	EXPECT_STREQ(h.report.text, "Failed to kill running daemon.");
	EXPECT_EQ(h.report.err, entry_errno);
	EXPECT_EQ(h.report.follow_up, KVOR_ERR_PID_CREATE);
	// Nothing recorded: the read leaves the errno of 0 the call started with.
	std::vector<LogLine> want = {{LOG_WARNING, std::string("Failed to kill daemon: ") + std::strerror(0)}};
	for (const LogLine &line : cannot_create("/var/run/svcd/svcd.pid", ENOENT))
		want.push_back(line);
	EXPECT_EQ(log.drain(), want);
}

TEST(StopRequest, NullNameStopsTheInstanceOfTheEarlierName)
{
	SyslogCatcher log;
	kt::make_dirs("/var/run/svcd");
	const host::Hosted instance = host::run(
		[](host::Report &r) {
			host::call_daemon({"svcd", nullptr, nullptr, nullptr, KVOR_CREATE_PID_FILE, true}, r);
		},
		true);
	ASSERT_RECEIVED(instance);
	ASSERT_EQ(instance.report.result, 0);
	const pid_t daemon = instance.report.pid;
	ASSERT_TRUE(kt::alive(daemon));

	const host::Hosted stopper = host::run([](host::Report &r) {
		host::call_daemon({"/usr/sbin/svcd", nullptr, nullptr, nullptr,
		                   KVOR_NO_DETACH | KVOR_QUIET, true},
		                  r);
		r.follow_up = r.result;
		host::call_daemon({nullptr, nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, true}, r);
	});
	ASSERT_RECEIVED(stopper);
	EXPECT_EQ(stopper.report.follow_up, 0) << "the first call";
	EXPECT_EQ(stopper.report.result, 0);
	EXPECT_STREQ(stopper.report.text, "No error.");
	EXPECT_EQ(stopper.report.err, entry_errno);
	EXPECT_FALSE(kt::alive(daemon));
	EXPECT_FALSE(kt::exists("/var/run/svcd/svcd.pid"));
	EXPECT_EQ(log.drain(), std::vector<LogLine>{started}) << "only the instance's own start logs";
}

} // namespace
