// SPDX-License-Identifier: MIT
#include <chrono>
#include <csignal>
#include <ctime>
#include <sys/mount.h>
#include <syslog.h>
#include <unistd.h>

#include "frame/frame.h"
#include "process/process.h"
#include "kvor_test.h"
#include "denials.h"

namespace {

const std::string &svcd_dir = kt::svcd_dir;
const std::string &svcd_pid = kt::svcd_pid;
const std::string &unknown_pid = kt::unknown_pid;

// A stop request for the stored name svcd, its PID file naming pid.
void record(pid_t pid)
{
	kt::make_dirs(svcd_dir);
	store_daemon_name("svcd");
	kt::write_file(svcd_pid, std::to_string(pid) + "\n");
}

TEST(Stop, LiveProcessDiesAndFileGoesAtOnce)
{
	SyslogCatcher log;
	kt::Orphan target;
	ASSERT_GT(target.pid(), 0);
	record(target.pid());

	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(stop_running_daemon(), 0);
	// The wait runs out after a second; a kill seen at once is far quicker.
	EXPECT_LT(kt::seconds_since(start), 0.75);
	EXPECT_FALSE(kt::alive(target.pid()));
	EXPECT_FALSE(kt::exists(svcd_pid));
	EXPECT_TRUE(log.drain().empty());
}

TEST(Stop, WithoutStoredNameUsesUnknownPid)
{
	kt::Orphan target;
	ASSERT_GT(target.pid(), 0);
	kt::write_file(unknown_pid, std::to_string(target.pid()) + "\n");

	EXPECT_EQ(stop_running_daemon(), 0);
	EXPECT_FALSE(kt::alive(target.pid()));
	EXPECT_FALSE(kt::exists(unknown_pid));
}

// No live recorded instance: the warning carries the errno the read left,
// starting from 0 whatever the caller had; the file stays as it was.
struct NoInstanceCase {
	const char *name;
	const char *contents; // none: no PID file; "{gone}": a process that has gone
	int text_errno;
};
void PrintTo(const NoInstanceCase &c, std::ostream *os) { kt::print_case(c, os); }

class NoLiveInstance : public testing::TestWithParam<NoInstanceCase> {};

TEST_P(NoLiveInstance, WarnsAndKeepsTheFile)
{
	const NoInstanceCase &c = GetParam();
	const pid_t gone = kt::spawn_sleeper();
	kill(gone, SIGKILL);
	ASSERT_NE(kt::reap(gone), -1);
	const bool has_file = c.contents != nullptr;
	const std::string contents =
		!has_file ? "" : std::string(c.contents) == "{gone}" ? std::to_string(gone) + "\n" : c.contents;

	kt::make_dirs(svcd_dir);
	store_daemon_name("svcd");
	SyslogCatcher log;
	unlink(svcd_pid.c_str());
	if (has_file)
		kt::write_file(svcd_pid, contents);
	errno = kt::caller_errno;
	EXPECT_EQ(stop_running_daemon(), KVOR_ERR_KILL);
	EXPECT_EQ(log.wait_for(1), std::vector<LogLine>{kt::kill_warning(c.text_errno)});
	if (has_file) {
		EXPECT_EQ(kt::read_file(svcd_pid), contents);
	} else {
		EXPECT_FALSE(kt::exists(svcd_pid));
	}
}

INSTANTIATE_TEST_SUITE_P(Stop, NoLiveInstance,
                         testing::Values(NoInstanceCase{"NoPidFile", nullptr, 0},
                                         NoInstanceCase{"NotANumber", "abc\n", 0},
                                         NoInstanceCase{"Zero", "0\n", 0},
                                         NoInstanceCase{"VanishedProcess", "{gone}", ESRCH}),
                         kt::case_name);

// An init that never reaps leaves a killed daemon a zombie: the wait sees
// it exit all the same, at once.
TEST(Stop, UnreapedChildIsStoppedAtOnceAndFileGoes)
{
	SyslogCatcher log;
	const pid_t child = kt::spawn_sleeper();
	record(child);

	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(stop_running_daemon(), 0);
	EXPECT_LT(kt::seconds_since(start), 0.75);
	EXPECT_FALSE(kt::exists(svcd_pid));
	EXPECT_TRUE(log.drain().empty());
	EXPECT_EQ(kt::exit_code(kt::reap(child)), 128 + SIGKILL);
}

// The same without pidfds (as Linux 5.2 answers), on a readable /proc: the
// probe by number finds the zombie, and /proc tells that it has exited.
TEST(Stop, UnreapedChildWithoutPidfdsIsStoppedAtOnceAndFileGoes)
{
	SyslogCatcher log;
	kt::make_dirs(svcd_dir);
	const kt::Fields got = kt::run_child([](kt::Report &r) {
		const int rc = kt::apply_kernel_profile("5.2");
		r.add("profile", rc);
		if (rc != 0)
			return;
		r.add("pidfds", kt::kernel_has_pidfds());
		const pid_t child = kt::spawn_sleeper();
		record(child);
		const auto start = std::chrono::steady_clock::now();
		r.add("result", stop_running_daemon());
		r.add("quick", kt::seconds_since(start) < 0.75);
		r.add("file", kt::exists(svcd_pid) ? "kept" : "removed");
		r.add("child", kt::exit_code(kt::reap(child)));
	});
	ASSERT_EQ(got.at("exit"), "0");
	KVOR_REQUIRE_DENIAL(std::stoi(got.at("profile")), "every call after Linux 5.2");
	EXPECT_EQ(got, (kt::Fields{{"exit", "0"}, {"profile", "0"}, {"pidfds", "0"}, {"result", "0"}, {"quick", "1"},
	                           {"file", "removed"}, {"child", std::to_string(128 + SIGKILL)}}));
	EXPECT_TRUE(log.drain().empty());
}

// A zombie already recorded is no instance: nothing to stop, the file stays,
// and a start is not refused on its account.
TEST(Stop, RecordedZombieIsNoInstance)
{
	SyslogCatcher log;
	const pid_t child = kt::spawn_sleeper();
	kill(child, SIGKILL);
	// Every thread gone, not the main one alone: under qemu-user its own
	// thread may still be ending when the process shows Z.
	for (int i = 0; i < 5000 && kt::alive(child); ++i)
		usleep(1000);
	ASSERT_EQ(kt::state_of(child), 'Z');
	ASSERT_FALSE(kt::alive(child));
	record(child);

	EXPECT_EQ(stop_running_daemon(), KVOR_ERR_KILL);
	EXPECT_EQ(log.wait_for(1), std::vector<LogLine>{kt::kill_warning(ESRCH)});
	EXPECT_EQ(kt::read_file(svcd_pid), std::to_string(child) + "\n");
	const kt::Fields got = kt::run_child([](kt::Report &r) {
		r.add("result", kvor_daemon("svcd", nullptr, nullptr, nullptr,
		                            KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE | KVOR_NO_DETACH | KVOR_QUIET,
		                            nullptr));
		r.add("file", kt::read_file(svcd_pid) == std::to_string(getpid()) + "\n" ? "ours" : "not ours");
	});
	EXPECT_EQ(got, (kt::Fields{{"exit", "0"}, {"result", "0"}, {"file", "ours"}}));
	EXPECT_EQ(kt::exit_code(kt::reap(child)), 128 + SIGKILL);
}

// A process whose main thread alone has ended shows Z but still runs.
TEST(Stop, ProcessWithoutItsMainThreadIsStopped)
{
	SyslogCatcher log;
	const pid_t child = kt::spawn_headless();
	ASSERT_EQ(kt::state_of(child), 'Z');
	record(child);

	EXPECT_EQ(stop_running_daemon(), 0);
	EXPECT_FALSE(kt::exists(svcd_pid));
	EXPECT_TRUE(log.drain().empty());
	EXPECT_EQ(kt::exit_code(kt::reap(child)), 128 + SIGKILL);
}

// A caller that is not root cannot probe another user's process: no live
// instance as far as it can tell, so nothing is sent.
TEST(Stop, ProcessOfAnotherUserIsLeftAlone)
{
	KVOR_REQUIRE_ROOT();
	SyslogCatcher log;
	kt::let_every_user_log();
	kt::Orphan target([] { return kt::become(kt::other_uid, kt::other_uid, kt::other_uid, kt::other_gid, {kt::other_gid}); });
	ASSERT_GT(target.pid(), 0);
	record(target.pid());

	const kt::Fields got = kt::run_child([](kt::Report &r) {
		if (!kt::become(kt::svc_uid, kt::svc_uid, kt::svc_uid, kt::svc_gid, {kt::svc_gid})) {
			r.add("setup", "failed");
			return;
		}
		r.add("result", stop_running_daemon());
	});
	EXPECT_EQ(got, (kt::Fields{{"exit", "0"}, {"result", std::to_string(KVOR_ERR_KILL)}}));
	EXPECT_TRUE(kt::alive(target.pid()));
	EXPECT_EQ(kt::read_file(svcd_pid), std::to_string(target.pid()) + "\n");
	EXPECT_EQ(log.wait_for(1), std::vector<LogLine>{kt::kill_warning(EPERM)});
}

// System calls refused by a seccomp filter. SIGKILL refused, through a
// pidfd or by number: a process already gone (ESRCH) counts as stopped, any
// other failure is unexpected, and the file stays either way. pidfd_open
// refused as a kernel before 5.3 (ENOSYS) or a filter (EPERM) would: the
// stop signals by number instead.
struct RefusedKillCase {
	const char *name;
	int pidfd_error; // pidfd_open's, or 0
	int kill_error;  // SIGKILL's, or 0
	int result;
	bool unexpected;      // logs the unexpected kill() failure
	int signal_error = 0; // pidfd_send_signal's alone, or 0: a filter that passes pidfd_open only
};
void PrintTo(const RefusedKillCase &c, std::ostream *os) { kt::print_case(c, os); }

class RefusedKill : public testing::TestWithParam<RefusedKillCase> {};

TEST_P(RefusedKill, StopsOrKeepsTheFile)
{
	const RefusedKillCase &c = GetParam();
	const std::string unexpected = "Failed call to kill() function. " + kt::errno_text(EPERM);
	SyslogCatcher log;
	kt::Orphan target;
	ASSERT_GT(target.pid(), 0);
	record(target.pid());
	const kt::Fields got = kt::run_child([&c](kt::Report &r) {
		// An unknown name is passed over.
		const int rc = kt::deny_syscalls({
			{c.pidfd_error != 0 ? "pidfd_open" : "none", c.pidfd_error},
			{c.kill_error != 0 ? "kill" : "none", c.kill_error, SIGKILL},
			{c.kill_error != 0 ? "pidfd_send_signal" : "none", c.kill_error, SIGKILL},
			{c.signal_error != 0 ? "pidfd_send_signal" : "none", c.signal_error, SIGKILL},
		});
		if (rc != 0) {
			r.add("seccomp", -rc);
			return;
		}
		r.add("result", stop_running_daemon());
	});
	if (got.count("seccomp") != 0)
		KVOR_REQUIRE_DENIAL(-std::stoi(got.at("seccomp")), "kill");
	EXPECT_EQ(got, (kt::Fields{{"exit", "0"}, {"result", std::to_string(c.result)}}));
	const bool stopped = c.kill_error == 0;
	if (stopped) {
		for (int i = 0; i < 5000 && kt::alive(target.pid()); ++i)
			usleep(1000);
	}
	EXPECT_EQ(kt::alive(target.pid()), !stopped);
	EXPECT_EQ(kt::exists(svcd_pid), !stopped);
	std::vector<LogLine> want;
	if (c.unexpected)
		want.push_back({LOG_ERR, unexpected});
	EXPECT_EQ(c.unexpected ? log.wait_for(1) : log.drain(), want);
}

INSTANTIATE_TEST_SUITE_P(
	Stop, RefusedKill,
	testing::Values(RefusedKillCase{"AlreadyGone", 0, ESRCH, 0, false},
	                RefusedKillCase{"NotPermitted", 0, EPERM, KVOR_ERR_UNEXPECTED, true},
	                RefusedKillCase{"NoPidfdsAlreadyGone", ENOSYS, ESRCH, 0, false},
	                RefusedKillCase{"NoPidfdsNotPermitted", ENOSYS, EPERM, KVOR_ERR_UNEXPECTED, true},
	                RefusedKillCase{"PidfdsRefusedNotPermitted", EPERM, EPERM, KVOR_ERR_UNEXPECTED, true},
	                RefusedKillCase{"NoPidfds", ENOSYS, 0, 0, false},
	                RefusedKillCase{"PidfdsRefused", EPERM, 0, 0, false},
	                RefusedKillCase{"PidfdSignalRefused", 0, 0, 0, false, EPERM},
	                RefusedKillCase{"PidfdSignalMissing", 0, 0, 0, false, ENOSYS}),
	kt::case_name);

// Interrupted sleeps resume for what remained, so a storm of signals whose
// handler does not restart calls changes neither the result nor the length
// of the wait.
struct StormCase {
	const char *name;
	bool unreaped_child; // the target is the caller's own child, never reaped
	int result;
	bool file_kept;
};

void PrintTo(const StormCase &c, std::ostream *os) { *os << c.name; }

class StopUnderSignalStorm : public testing::TestWithParam<StormCase> {};

TEST_P(StopUnderSignalStorm, ResultHolds)
{
	const StormCase &c = GetParam();
	kt::Orphan orphan;
	ASSERT_GT(orphan.pid(), 0);
	kt::make_dirs(svcd_dir);

	const kt::Fields got = kt::run_child([&](kt::Report &r) {
		const pid_t target = c.unreaped_child ? kt::spawn_sleeper() : orphan.pid();
		record(target);

		kt::SignalStorm storm;
		// Let the storm start before the wait does.
		while (storm.hits() < 10)
			pause();
		const auto start = std::chrono::steady_clock::now();
		const int result = stop_running_daemon();
		const double took = kt::seconds_since(start);
		const int seen = storm.stop();
		r.add("result", result);
		r.add("took", std::to_string(took));
		r.add("interrupted", seen);
		r.add("file", kt::exists(svcd_pid) ? "kept" : "removed");
		r.add("target", kt::alive(target) ? "running" : "gone");
	});
	ASSERT_EQ(got.at("exit"), "0");
	EXPECT_EQ(got.at("result"), std::to_string(c.result));
	EXPECT_EQ(got.at("file"), c.file_kept ? "kept" : "removed");
	EXPECT_EQ(got.at("target"), "gone");
}

// The full wait under a storm is staged in the fault tests, where the
// interposer keeps the process running through every poll.
const StormCase storm_cases[] = {
	{"LiveProcess", false, 0, false},
	{"UnreapedChild", true, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, StopUnderSignalStorm, testing::ValuesIn(storm_cases),
                         kt::case_name);

} // namespace

namespace {

// Root's stop as older kernels answer: without statx (before 4.11) the run
// directory is judged through fstat, without pidfds (before 5.3) the signal
// goes by number, and before 5.1 there is no pidfd_send_signal either. The
// service's own files and root's are stopped; a replayed root file, one that
// names root, and a mount over the directory are refused all the same.
struct KernelCase {
	const char *name;
	const char *kernel;
	bool statx; // the profile leaves statx in place
	bool pidfds;
};
void PrintTo(const KernelCase &c, std::ostream *os) { kt::print_case(c, os); }

struct RootStopLayout {
	const char *name;
	uid_t dir_owner;
	uid_t file_owner;
	uid_t proc_uid;
	bool mounted; // a tmpfs over the run directory
	bool stopped;
};

class RootStopAsKernel : public testing::TestWithParam<KernelCase> {};

TEST_P(RootStopAsKernel, StopsAndRefusesAsWithEveryCall)
{
	KVOR_REQUIRE_ROOT();
	const KernelCase &c = GetParam();
	constexpr uid_t svc = kt::svc_uid;
	const RootStopLayout layouts[] = {
		{"service file in service directory", svc, svc, svc, false, true},
		{"root daemon in root directory", 0, 0, 0, false, true},
		{"root file replayed in service directory", svc, 0, 0, false, false},
		{"service file naming root", svc, svc, 0, false, false},
		{"tmpfs over the directory", 0, 0, 0, true, false},
	};
	kt::make_dirs(svcd_dir);
	for (const RootStopLayout &l : layouts) {
		SCOPED_TRACE(l.name);
		SyslogCatcher log;
		kt::let_every_user_log();
		if (l.mounted) {
			ASSERT_EQ(mount("none", svcd_dir.c_str(), "tmpfs", 0, nullptr), 0) << kt::errno_text(errno);
		}
		ASSERT_EQ(chown(svcd_dir.c_str(), l.dir_owner, l.dir_owner), 0);
		const uid_t uid = l.proc_uid;
		kt::Orphan target([uid] { return kt::become(uid, uid, uid, uid, {uid}); });
		ASSERT_GT(target.pid(), 0);
		record(target.pid());
		ASSERT_EQ(chown(svcd_pid.c_str(), l.file_owner, l.file_owner), 0);

		const kt::Fields got = kt::run_child([&c](kt::Report &r) {
			const int rc = kt::apply_kernel_profile(c.kernel);
			r.add("profile", rc);
			if (rc != 0)
				return;
			r.add("statx", kt::kernel_has_statx());
			r.add("pidfds", kt::kernel_has_pidfds());
			r.add("result", stop_running_daemon());
		});
		ASSERT_EQ(got.at("exit"), "0");
		KVOR_REQUIRE_DENIAL(std::stoi(got.at("profile")), "every call after Linux " + std::string(c.kernel));
		// The profile takes calls away; a kernel in force may lack them already.
		if (!c.statx) {
			EXPECT_EQ(got.at("statx"), "0");
		}
		if (!c.pidfds) {
			EXPECT_EQ(got.at("pidfds"), "0");
		}
		if (l.stopped) {
			EXPECT_EQ(got.at("result"), "0");
			for (int i = 0; i < 5000 && kt::alive(target.pid()); ++i)
				usleep(1000);
			EXPECT_FALSE(kt::alive(target.pid()));
			EXPECT_FALSE(kt::exists(svcd_pid));
			EXPECT_TRUE(log.drain().empty());
		} else {
			EXPECT_EQ(got.at("result"), std::to_string(KVOR_ERR_KILL));
			EXPECT_TRUE(kt::alive(target.pid()));
			EXPECT_EQ(log.wait_for(1), std::vector<LogLine>{kt::kill_warning(EPERM)});
		}
		unlink(svcd_pid.c_str());
		if (l.mounted)
			umount2(svcd_dir.c_str(), MNT_DETACH);
	}
}

INSTANTIATE_TEST_SUITE_P(Stop, RootStopAsKernel,
                         testing::Values(KernelCase{"Linux44", "4.4", false, false},
                                         KernelCase{"Linux49", "4.9", false, false},
                                         KernelCase{"Linux419", "4.19", true, false},
                                         KernelCase{"Linux50WithoutPidfdSendSignal", "5.0", true, false},
                                         KernelCase{"Linux52", "5.2", true, false},
                                         KernelCase{"Linux54", "5.4", true, true}),
                         kt::case_name);

} // namespace
