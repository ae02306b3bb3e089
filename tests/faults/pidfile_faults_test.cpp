// SPDX-License-Identifier: MIT
// Faults on the PID file's paths: creation and the reader behind the
// refuse-if-running check and the stop request.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/file.h>
#include <sys/wait.h>
#include <syslog.h>

#include "denials.h"
#include "fault_test.h"
#include "kvor.h"

namespace {

using ft::E;

const std::string &P = kt::svcd_pid;

// ---- creation ------------------------------------------------------------

enum class Left { pid, empty, absent };

struct CreateCase {
	const char *name;
	std::vector<ft::Arm> arms;
	int result;
	int err; // errno afterwards; kt::caller_errno when the caller's is kept
	std::vector<LogLine> logs;
	Left file;
	bool removal_registered; // does the file go when the creator exits?
	std::vector<std::pair<const char *, int>> calls = {};
	bool stale = false; // a longer line is there before, so the file is cut
	bool empty = false; // an empty file is there before
};
void PrintTo(const CreateCase &c, std::ostream *os) { kt::print_case(c, os); }

std::vector<CreateCase> create_cases()
{
	const std::string cant = "Cant create pid file " + P + ". ";
	const std::string could = "Could not create PID file " + P + ": ";
	const int K = kt::caller_errno;
	return {
		{"OpenInterruptedIsRepeated", {ft::fail("open", EINTR, 1, 2)}, 0, K, {}, Left::pid, true,
		 {{"open", 3}}},
		{"OpenFails", {ft::fail("open", EACCES)}, KVOR_ERR_PID_CREATE, EACCES,
		 {{LOG_ERR, cant + E(EACCES)}, {LOG_ERR, could + E(EACCES)}}, Left::absent, false},
		{"OpenFailsWithEEXIST", {ft::fail("open", EEXIST)}, KVOR_ERR_ALREADY_RUNNING, EEXIST,
		 {{LOG_ERR, cant + E(EEXIST)}, {LOG_ERR, could + E(EEXIST)}}, Left::absent, false},
		// The descriptor is closed when the file cannot be checked: no leak,
		// and no removal registered for a file that was never written.
		{"CheckFails", {ft::fail("fstat", EIO)}, KVOR_ERR_PID_CREATE, EIO,
		 {{LOG_ERR, cant + E(EIO)}, {LOG_ERR, could + E(EIO)}}, Left::empty, false},
		{"LockInterruptedIsRepeated", {ft::fail("flock", EINTR, 1, 3)}, 0, K, {}, Left::pid, true,
		 {{"flock", 5}}},
		{"LockBusyBrieflyIsWaitedFor", {ft::fail("flock", EWOULDBLOCK, 1, 5)}, 0, K, {}, Left::pid,
		 true, {{"flock", 7}, {"nanosleep", 5}}},
		{"LockFailsAndTheWriteGoesOn", {ft::fail("flock", ENOLCK)}, 0, K,
		 {{LOG_ERR, "Failed call to flock(). " + E(ENOLCK)}}, Left::pid, true},
		{"UnlockFails", {ft::fail("flock", EBADF, 2)}, 0, K,
		 {{LOG_ERR, "Failed call to flock(). " + E(EBADF)}}, Left::pid, true},
		{"WriteInterruptedIsRepeated", {ft::fail("pwrite", EINTR, 1, 2)}, 0, K, {}, Left::pid, true,
		 {{"pwrite", 3}}},
		{"WriteFails", {ft::fail("pwrite", ENOSPC)}, KVOR_ERR_PID_WRITE, ENOSPC,
		 {{LOG_ERR, "Could not write PID to pid-file. " + E(ENOSPC)}, {LOG_ERR, could + E(ENOSPC)}},
		 Left::empty, true},
		{"CloseFails", {ft::fail("close", EIO)}, KVOR_ERR_PID_CLOSE, EIO,
		 {{LOG_ERR, "Failed to close pid-file. " + E(EIO)}, {LOG_ERR, could + E(EIO)}}, Left::pid,
		 true},
		{"CloseFailureReplacesWriteFailure", {ft::fail("pwrite", ENOSPC), ft::fail("close", EIO)},
		 KVOR_ERR_PID_CLOSE, EIO,
		 {{LOG_ERR, "Could not write PID to pid-file. " + E(ENOSPC)},
		  {LOG_ERR, "Failed to close pid-file. " + E(EIO)},
		  {LOG_ERR, could + E(EIO)}},
		 Left::empty, true},
		// The cut before the write is part of writing: a file that cannot
		// be cut would keep a longer stale line's tail.
		{"CutFails", {ft::fail("ftruncate", EIO)}, KVOR_ERR_PID_WRITE, EIO,
		 {{LOG_ERR, "Could not write PID to pid-file. " + E(EIO)}, {LOG_ERR, could + E(EIO)}},
		 Left::empty, true, {{"ftruncate", 2}, {"pwrite", 0}}, true},
		// Nothing to cut in a new or an empty file: no cut is made, so none
		// can fail the creation. (The delay is the case's injected fault
		// where the cut is rightly never made.)
		{"NewFileIsNotCut", {ft::fail("ftruncate", EIO), ft::delay("pwrite", 1)}, 0, K, {}, Left::pid, true,
		 {{"ftruncate", 0}}},
		{"EmptyFileIsNotCut", {ft::fail("ftruncate", EIO), ft::delay("pwrite", 1)}, 0, K, {}, Left::pid, true,
		 {{"ftruncate", 0}}, false, true},
		// A write that takes nothing sets no errno: the caller's is reported.
		{"WriteTakesNothing", {ft::skip("pwrite", 1, -1)}, KVOR_ERR_PID_WRITE, K,
		 {{LOG_ERR, "Could not write PID to pid-file. " + E(K)}, {LOG_ERR, could + E(K)}},
		 Left::empty, true, {{"pwrite", 1}}},
	};
}

class CreateFaults : public ft::Faults, public testing::WithParamInterface<CreateCase> {};

// The creator runs in a child that ends with exit() once it has reported, so
// that the at-exit removal shows whether it was registered.
TEST_P(CreateFaults, ResultLogErrnoAndWhatIsLeft)
{
	const CreateCase &c = GetParam();
	kt::make_dirs(kt::svcd_dir);
	use_name("svcd");
	if (c.stale)
		kt::write_file(P, "123456789\n");
	if (c.empty)
		kt::write_file(P, "");
	kt::Fields got = kt::run_child([&](kt::Report &r) {
		ft::arm(c.arms);
		const int fds = kt::open_fds();
		errno = kt::caller_errno;
		const int result = kvor_create_pid_file();
		const int e = errno;
		r.add("result", result);
		r.add("errno", e);
		r.add("leaked", kt::open_fds() - fds);
		r.add("pid", getpid());
		for (const auto &[fn, n] : c.calls)
			r.add(std::string("calls of ") + fn, kvf_calls(fn));
		r.add("contents", kt::one_line(kt::exists(P) ? kt::read_file(P) : "<absent>"));
		r.add("trace", kvf_trace());
	}, kt::Leave::through_exit);
	ASSERT_EQ(got["exit"], "0");
	EXPECT_EQ(got["result"], std::to_string(c.result));
	EXPECT_EQ(got["errno"], std::to_string(c.err)) << E(std::stoi(got["errno"]));
	EXPECT_EQ(got["leaked"], "0") << "descriptors left open";
	for (const auto &[fn, n] : c.calls)
		EXPECT_EQ(got[std::string("calls of ") + fn], std::to_string(n)) << "trace: " << got["trace"];
	const std::string want[] = {got["pid"] + "\n", "", "<absent>"};
	EXPECT_EQ(got["contents"], kt::one_line(want[static_cast<int>(c.file)]));
	EXPECT_EQ(new_lines(c.logs.size()), c.logs);
	const bool left = kt::exists(P);
	EXPECT_EQ(left, c.file != Left::absent && !c.removal_registered)
		<< "file after the creator's exit: " << (left ? "kept" : "removed");
}

INSTANTIATE_TEST_SUITE_P(Pidfile, CreateFaults, testing::ValuesIn(create_cases()),
                         kt::case_name);

// ---- reading -------------------------------------------------------------

// A read fault seen two ways: through the refuse-if-running check (does it
// still find the live instance?) and, when it finds none, through the stop
// request, whose warning carries the errno the read left.
struct ReadCase {
	const char *name;
	std::vector<ft::Arm> arms;
	bool finds_instance;
	std::vector<std::string> errors; // LOG_ERR lines of the read, {S} for the pid
	int stop_errno;                  // errno in the stop's warning, when nothing is found
	std::vector<std::pair<const char *, int>> calls = {};
};
void PrintTo(const ReadCase &c, std::ostream *os) { kt::print_case(c, os); }

std::vector<ReadCase> read_cases()
{
	return {
		{"OpenInterruptedIsRepeated", {ft::fail("open", EINTR, 1, 2)}, true, {}, 0, {{"open", 3}}},
		{"OpenFailsAndKeepsTheCallersErrno", {ft::fail("open", EACCES)}, false, {}, 0},
		{"LockInterruptedIsRepeated", {ft::fail("flock", EINTR, 1, 2)}, true, {}, 0},
		{"LockFailsAndTheReadGoesOn", {ft::fail("flock", ENOLCK)}, true,
		 {"Failed call to flock(). " + E(ENOLCK)}, 0},
		{"ReadInterruptedIsRepeated", {ft::fail("read", EINTR, 1, 2)}, true, {}, 0, {{"read", 3}}},
		{"ReadFails", {ft::fail("read", EIO)}, false, {}, EIO, {{"kill", 0}}},
		{"CloseFailsAndTheResultStands", {ft::fail("close", EIO)}, true,
		 {"Failed to close pid-file. " + E(EIO)}, 0},
		{"ProbeFails", {ft::fail("kill", EPERM)}, false, {}, EPERM},
	};
}

class ReadFaults : public ft::Faults, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadFaults, RefuseAndStopSeeWhatTheReadGave)
{
	const ReadCase &c = GetParam();
	const pid_t live = record_live_instance();

	ft::arm(c.arms);
	const int fds = kt::open_fds();
	errno = kt::caller_errno;
	const char *text = nullptr;
	const int r = kvor_daemon("svcd", nullptr, nullptr, nullptr,
	                          KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH, &text);
	EXPECT_EQ(errno, kt::caller_errno);
	EXPECT_EQ(kt::open_fds(), fds) << "descriptors left open";
	// Without pidfds the probe of the live instance reads /proc/PID/stat:
	// one open and one read more.
	const int by_proc = !kt::kernel_has_pidfds() && c.finds_instance;
	for (const auto &[fn, n] : c.calls) {
		const bool proc_call = std::string(fn) == "open" || std::string(fn) == "read";
		EXPECT_EQ(kvf_calls(fn), n + (proc_call ? by_proc : 0)) << fn << ", trace: " << kvf_trace();
	}
	std::vector<LogLine> want;
	for (const std::string &e : c.errors)
		want.push_back({LOG_ERR, e});
	if (c.finds_instance) {
		EXPECT_EQ(r, KVOR_ERR_ALREADY_RUNNING);
		want.push_back({LOG_ERR, "Daemon already running on PID " + std::to_string(live)});
	} else {
		EXPECT_EQ(r, 0);
		want.push_back({LOG_DEBUG, "Sucessfully started"});
	}
	EXPECT_EQ(new_lines(want.size()), want);

	if (!c.finds_instance) {
		ft::arm(c.arms);
		EXPECT_EQ(kvor_daemon(nullptr, nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, &text),
		          KVOR_ERR_KILL);
		EXPECT_EQ(errno, kt::caller_errno);
		const std::vector<LogLine> warning = {
			{LOG_WARNING, "Failed to kill daemon: " + E(c.stop_errno)}};
		EXPECT_EQ(new_lines(1), warning);
	}
	EXPECT_TRUE(kt::alive(live));
	EXPECT_EQ(kt::read_file(P), std::to_string(live) + "\n");
	kill(live, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Pidfile, ReadFaults, testing::ValuesIn(read_cases()),
                         kt::case_name);

// The largest int is an id like any other: with the probe answering that it
// lives (and no pidfd, nor /proc, to say otherwise), the check finds it
// running.
class LargestId : public ft::Faults {};

TEST_F(LargestId, IsProbedAndCanBeRunning)
{
	kt::make_dirs(kt::svcd_dir);
	use_name("svcd");
	kt::write_file(P, "2147483647\n");
	kt::Fields got = kt::run_child([](kt::Report &r) {
		const int rc = kt::deny_syscalls({{"pidfd_open", ENOSYS}});
		r.add("denial", rc);
		if (rc != 0)
			return;
		ft::arm({ft::skip("kill")});
		r.add("result", kvor_daemon("svcd", nullptr, nullptr, nullptr,
		                            KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH, nullptr));
		r.add("probes", kvf_calls("kill"));
	});
	ASSERT_EQ(got["exit"], "0");
	KVOR_REQUIRE_DENIAL(std::stoi(got["denial"]), "pidfd_open");
	EXPECT_EQ(got["result"], std::to_string(KVOR_ERR_ALREADY_RUNNING)) << "not refused as running";
	EXPECT_EQ(got["probes"], "1");
	const std::vector<LogLine> want = {{LOG_ERR, "Daemon already running on PID 2147483647"}};
	EXPECT_EQ(new_lines(1), want);
}

// ---- the refusal under the lock ------------------------------------------

// A live instance that wrote its file after the early check found none: the
// creation refuses with the one line of a refusal, and the caller's errno.
class LateInstance : public ft::Faults {};

TEST_F(LateInstance, RefusedUnderTheLockWithOneLine)
{
	kt::make_dirs(kt::svcd_dir);
	use_name("svcd");
	const pid_t instance = kt::spawn_sleeper(kt::Reaper::init);
	ft::Hold hold;
	std::fflush(nullptr);
	const pid_t starter = fork();
	if (starter == 0) {
		// The early check's open finds nothing; the creation's is the second.
		ft::arm({ft::hold("open", hold.held_end(), 2)});
		errno = kt::caller_errno;
		const int r = kvor_daemon("svcd", nullptr, nullptr, nullptr,
		                          KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE | KVOR_NO_DETACH, nullptr);
		const bool kept = errno == kt::caller_errno;
		syslog(LOG_INFO, "end of the starter's lines");
		_exit(r == KVOR_ERR_ALREADY_RUNNING && kept ? 0 : 1);
	}
	ASSERT_TRUE(hold.reached()) << "the creation never opened the file";
	kt::write_file(P, std::to_string(instance) + "\n");
	hold.release();
	EXPECT_EQ(kt::exit_code(kt::reap(starter)), 0) << "not -993 with the caller's errno";
	const std::vector<LogLine> want = {
		{LOG_ERR, "Daemon already running on PID " + std::to_string(instance)},
		{LOG_INFO, "end of the starter's lines"}};
	EXPECT_EQ(new_lines(2), want);
	EXPECT_EQ(kt::read_file(P), std::to_string(instance) + "\n");
	kill(instance, SIGKILL);
}

// ---- the removal at exit -------------------------------------------------

// A removal at exit that cannot open the file cannot tell whose it is (a
// successor's, here): it stays, and the failure is logged.
struct UnopenedCase {
	const char *name;
	int err;
};
void PrintTo(const UnopenedCase &c, std::ostream *os) { kt::print_case(c, os); }

class RemovalUnopened : public ft::Faults, public testing::WithParamInterface<UnopenedCase> {};

TEST_P(RemovalUnopened, LeavesThePathAndLogs)
{
	const UnopenedCase &c = GetParam();
	kt::make_dirs(kt::svcd_dir);
	use_name("svcd");
	const std::string successor = std::to_string(getpid()) + "\n";
	const kt::Ending ending = kt::run_child([&] {
		if (kvor_create_pid_file() != 0)
			return 3;
		kt::write_file(P + ".new", successor);
		if (rename((P + ".new").c_str(), P.c_str()) != 0)
			return 4;
		ft::arm({ft::fail("open", c.err)});
		std::exit(0);
	});
	EXPECT_EQ(ending.what(), "");
	EXPECT_EQ(kt::read_file(P), successor);
	const std::vector<LogLine> want = {{LOG_ERR, "Failed to remove PID-file " + P + ". " + E(c.err)}};
	EXPECT_EQ(new_lines(1), want);
}

INSTANTIATE_TEST_SUITE_P(Pidfile, RemovalUnopened,
                         testing::Values(UnopenedCase{"NoFreeDescriptor", EMFILE},
                                         UnopenedCase{"NoFreeFileInTheSystem", ENFILE},
                                         UnopenedCase{"PermissionDenied", EACCES}),
                         kt::case_name);

// An instance whose file someone removed ends while a new start creates its
// own: the removal's open found nothing, and by the time it acts the path is
// the new instance's. Nothing opened is nothing judged: the new file stays.
class RemovalFindingNothing : public ft::Faults {};

TEST_F(RemovalFindingNothing, LeavesTheFileANewStartCreatedSince)
{
	kt::make_dirs(kt::svcd_dir);
	use_name("svcd");
	int report[2];
	ASSERT_EQ(pipe(report), 0);
	const kt::Ending ending = kt::run_child([&] {
		if (kvor_create_pid_file() != 0 || unlink(P.c_str()) != 0)
			return 3;
		std::fflush(nullptr);
		const pid_t starter = fork();
		if (starter == 0) {
			const int r = kvor_daemon("svcd", nullptr, nullptr, nullptr,
			                          KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE | KVOR_NO_DETACH |
			                                  KVOR_QUIET,
			                          nullptr);
			const pid_t self = r == 0 ? getpid() : -1;
			if (write(report[1], &self, sizeof self) != sizeof self)
				_exit(1);
			for (;;)
				pause();
		}
		pid_t started = -1;
		if (read(report[0], &started, sizeof started) != sizeof started || started != starter ||
		    write(report[1], &started, sizeof started) != sizeof started)
			return 4;
		// The removal's open answers as it would have just before the start.
		ft::arm({ft::fail("open", ENOENT)});
		std::exit(0);
	});
	pid_t starter = -1;
	ASSERT_EQ(read(report[0], &starter, sizeof starter), static_cast<ssize_t>(sizeof starter));
	close(report[0]);
	close(report[1]);
	EXPECT_EQ(ending.what(), "");
	ASSERT_GT(starter, 0) << "the new start failed";
	EXPECT_EQ(kt::read_file(P), std::to_string(starter) + "\n") << "the removal took the new instance's file";
	const std::vector<LogLine> want = {{LOG_ERR, "Failed to remove PID-file " + P + ". " + E(ENOENT)}};
	EXPECT_EQ(new_lines(1), want);
	kill(starter, SIGKILL);
}

} // namespace

namespace {

// ---- the probe's pidfd -----------------------------------------------------

// What the refuse-if-running check and the stop request give when the probe
// finds no instance, or finds one.
int start_refusing()
{
	return kvor_daemon("svcd", nullptr, nullptr, nullptr, KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH | KVOR_QUIET,
	                   nullptr);
}
int stop_svcd() { return kvor_daemon("svcd", nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, nullptr); }

struct ProbeCall {
	const char *name;
	int (*call)();
	int gone;    // the result when the recorded process counts as gone
	int running; // and when it counts as running
};
void PrintTo(const ProbeCall &c, std::ostream *os) { kt::print_case(c, os); }

const ProbeCall probe_calls[] = {
	{"Start", start_refusing, 0, KVOR_ERR_ALREADY_RUNNING},
	{"Stop", stop_svcd, KVOR_ERR_KILL, 0},
};

class ProbeRace : public ft::Faults, public testing::WithParamInterface<ProbeCall> {};

// The probe's kill(pid, 0) finds the recorded process, which exits and is
// reaped before the probe's pidfd_open: that open's ESRCH means gone. Taken
// for "cannot tell", it would send the probe to /proc, where a process gone
// has no stat to show Z, and count it as running.
TEST_P(ProbeRace, ReapedBeforeThePidfdOpenIsGone)
{
	KVOR_REQUIRE_PIDFDS("for the probe to open one");
	const ProbeCall &c = GetParam();
	const pid_t recorded = record_live_instance();
	ft::Hold hold;
	const pid_t caller = ft::start_armed({ft::hold("pidfd_open", hold.held_end(), 1)}, c.call, c.gone);
	ASSERT_TRUE(hold.reached()) << "the probe never reached its pidfd_open";
	kill(recorded, SIGKILL);
	for (int i = 0; i < 5000 && kill(recorded, 0) == 0; ++i)
		usleep(1000);
	ASSERT_NE(kill(recorded, 0), 0) << "the sandbox's init did not reap the process";
	hold.release();
	EXPECT_EQ(kt::exit_code(kt::reap(caller)), 0) << "the result was not " << c.gone;
	EXPECT_TRUE(kt::exists(P));
	if (c.gone == KVOR_ERR_KILL) {
		const std::vector<LogLine> want = {{LOG_WARNING, "Failed to kill daemon: " + E(ESRCH)}};
		EXPECT_EQ(new_lines(1), want);
	}
}

INSTANTIATE_TEST_SUITE_P(Pidfile, ProbeRace, testing::ValuesIn(probe_calls), kt::case_name);

// A poll on the probe's pidfd that fails tells nothing: /proc answers
// instead, for a zombie (gone) and a live process (running) alike.
struct PollCase {
	const char *name;
	bool zombie; // the recorded process is an unreaped child that has exited
	ProbeCall call;
};
void PrintTo(const PollCase &c, std::ostream *os) { kt::print_case(c, os); }

class ProbePollFails : public ft::Faults, public testing::WithParamInterface<PollCase> {};

TEST_P(ProbePollFails, ProcAnswers)
{
	KVOR_REQUIRE_PIDFDS("for the probe to poll one");
	const PollCase &c = GetParam();
	kt::make_dirs(kt::svcd_dir);
	use_name("svcd");
	const pid_t pid = c.zombie ? kt::spawn_zombie() : kt::spawn_sleeper(kt::Reaper::init);
	ASSERT_EQ(kt::state_of(pid) == 'Z', c.zombie);
	kt::write_file(P, std::to_string(pid) + "\n");

	ft::arm({ft::fail("poll", EINVAL)});
	const int result = c.call.call();
	const std::string trace = kvf_trace();
	EXPECT_EQ(result, c.zombie ? c.call.gone : c.call.running) << "trace: " << trace;
	EXPECT_NE(trace.find("open(/proc/" + std::to_string(pid) + "/stat)"), std::string::npos)
		<< "/proc was not asked: " << trace;
	kill(pid, SIGKILL);
	if (c.zombie)
		kt::reap(pid);
}

INSTANTIATE_TEST_SUITE_P(Pidfile, ProbePollFails,
                         testing::Values(PollCase{"ZombieStart", true, probe_calls[0]},
                                         PollCase{"ZombieStop", true, probe_calls[1]},
                                         PollCase{"LiveStart", false, probe_calls[0]}),
                         kt::case_name);

} // namespace
