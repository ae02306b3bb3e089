// SPDX-License-Identifier: MIT
// Faults on the stop request: signalling, probing, the wait and the removal.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <sstream>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <syslog.h>

#include "fault_test.h"
#include "kernel_profile.h"
#include "kvor.h"

namespace {

using ft::E;

const std::string &P = kt::svcd_pid;

struct StopCase {
	const char *name;
	std::vector<ft::Arm> arms;
	int result;
	std::vector<LogLine> logs;
	bool victim_dies;
	bool file_kept;
};
void PrintTo(const StopCase &c, std::ostream *os) { kt::print_case(c, os); }

// The read probes first (kill 1, pidfd_open 1, poll 1). With pidfds, the
// stop opens its own (pidfd_open 2), polls once after the owner read
// (poll 2), sends SIGKILL through pidfd_send_signal and polls in the wait
// from poll 3 on. By number: SIGKILL is kill 2, the wait's probes kill 3 on.
// Where the signal through the pidfd is refused or missing, SIGKILL is
// kill 2 and the wait still polls the pidfd. A stopper that may signal
// anyone removes through its judged directory (unlinkat), any other by path
// (unlink): a removal case fails both.
std::vector<StopCase> stop_cases()
{
	const std::string kill_failed = "Failed call to kill() function. ";
	return {
		{"SignalFails", {ft::fail("pidfd_send_signal", EPERM), ft::fail("kill", EPERM, 2)}, KVOR_ERR_UNEXPECTED,
		 {{LOG_ERR, kill_failed + E(EPERM)}}, false, true},
		{"SignalFindsNoProcess", {ft::fail("pidfd_send_signal", ESRCH)}, 0, {}, false, true},
		// A filter that passes pidfd_open alone: the signal goes by number.
		{"SignalRefusedByAFilter", {ft::fail("pidfd_send_signal", EPERM)}, 0, {}, true, false},
		{"SignalMissing", {ft::fail("pidfd_send_signal", ENOSYS)}, 0, {}, true, false},
		{"FirstPollFails", {ft::fail("poll", EINVAL, 2)}, KVOR_ERR_UNEXPECTED,
		 {{LOG_ERR, kill_failed + E(EINVAL)}}, false, true},
		{"ProbeFails", {ft::fail("poll", EINVAL, 3)}, KVOR_ERR_UNEXPECTED,
		 {{LOG_ERR, kill_failed + E(EINVAL)}}, true, true},
		{"PidfdFindsNoProcess", {ft::fail("pidfd_open", ESRCH, 2)}, 0, {}, false, true},
		{"PidfdCannotBeOpened", {ft::fail("pidfd_open", EMFILE, 2)}, KVOR_ERR_UNEXPECTED,
		 {{LOG_ERR, kill_failed + E(EMFILE)}}, false, true},
		{"RemovalFails", {ft::fail("unlink", EACCES), ft::fail("unlinkat", EACCES)}, 0,
		 {{LOG_ERR, "Failed to remove PID-file " + P + ". " + E(EACCES)}}, true, true},
		{"NoPidfdsSignalFails", {ft::fail("pidfd_open", ENOSYS, 1, -1), ft::fail("kill", EPERM, 2)},
		 KVOR_ERR_UNEXPECTED, {{LOG_ERR, kill_failed + E(EPERM)}}, false, true},
		{"NoPidfdsSignalFindsNoProcess", {ft::fail("pidfd_open", ENOSYS, 1, -1), ft::fail("kill", ESRCH, 2)}, 0, {},
		 false, true},
		{"NoPidfdsProbeFails", {ft::fail("pidfd_open", ENOSYS, 1, -1), ft::fail("kill", EINVAL, 3)},
		 KVOR_ERR_UNEXPECTED, {{LOG_ERR, kill_failed + E(EINVAL)}}, true, true},
		{"PidfdsRefusedSignalFails", {ft::fail("pidfd_open", EPERM, 1, -1), ft::fail("kill", EPERM, 2)},
		 KVOR_ERR_UNEXPECTED, {{LOG_ERR, kill_failed + E(EPERM)}}, false, true},
		{"NoPidfdsRemovalFails", {ft::fail("pidfd_open", ENOSYS, 1, -1), ft::fail("unlink", EACCES),
		                          ft::fail("unlinkat", EACCES)}, 0,
		 {{LOG_ERR, "Failed to remove PID-file " + P + ". " + E(EACCES)}}, true, true},
	};
}

class StopFaults : public ft::Faults, public testing::WithParamInterface<StopCase> {};

TEST_P(StopFaults, ResultLogAndWhatIsLeft)
{
	const StopCase &c = GetParam();
	for (const ft::Arm &a : c.arms)
		if (std::string(a.fn) == "pidfd_send_signal" || std::string(a.fn) == "poll")
			KVOR_REQUIRE_PIDFDS("for the stop to call " << a.fn << "; the NoPidfds rows stage it at kill");
	const pid_t victim = record_live_instance();

	ft::arm(c.arms);
	errno = kt::caller_errno;
	const char *text = nullptr;
	EXPECT_EQ(kvor_daemon("svcd", nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, &text), c.result);
	EXPECT_EQ(errno, kt::caller_errno);
	EXPECT_STREQ(text, kvor_translated_error(c.result));
	EXPECT_EQ(new_lines(c.logs.size()), c.logs);
	EXPECT_EQ(kt::exists(P), c.file_kept);
	if (c.victim_dies) {
		for (int i = 0; i < 5000 && kt::alive(victim); ++i)
			usleep(1000);
	}
	EXPECT_EQ(kt::alive(victim), !c.victim_dies);
	kill(victim, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Stop, StopFaults, testing::ValuesIn(stop_cases()),
                         kt::case_name);

// The sizes of the sleeps the library asked for, in nanoseconds, in order.
std::vector<long> sleeps_asked()
{
	std::istringstream trace(kvf_trace());
	std::vector<long> asked;
	for (std::string call; trace >> call;)
		if (call.rfind("nanosleep(", 0) == 0)
			asked.push_back(std::stol(call.substr(10)));
	return asked;
}

constexpr long whole_ms = 1000000;

// The interposer answers every poll of the wait (and the check before the
// kill) with "still running", so the stop waits out all its polls although
// SIGKILL really lands.
class StopWait : public ft::Faults {
protected:
	void SetUp() override
	{
		ft::Faults::SetUp();
		pidfds_ = kt::kernel_has_pidfds();
		victim_ = record_live_instance();
	}
	void TearDown() override
	{
		kill(victim_, SIGKILL);
		ft::Faults::TearDown();
	}
	// Without pidfds the wait probes by number: every probe after the kill
	// answers "alive", and /proc is unreadable (as under hidepid) so that
	// the zombie the kill leaves cannot tell otherwise. The first /proc
	// open: root opens /var/run first and the file relative to it, by
	// openat2 or, without it, by an open of /proc/self/fd/N; anyone else
	// opens the file by its path.
	std::vector<ft::Arm> running_throughout(std::vector<ft::Arm> arms) const
	{
		if (pidfds_) {
			arms.push_back(ft::skip("poll", 1, -1));
		} else {
			arms.push_back(ft::skip("kill", 3, -1));
			arms.push_back(ft::fail("open", EACCES, first_proc_open(), -1));
		}
		return arms;
	}
	static int first_proc_open() { return geteuid() == 0 && !kt::kernel_has_openat2() ? 3 : 2; }

	// Stops the recorded process; the wait is not cut short and leaves no
	// trace of its interruptions in the result or the warning's text.
	void stop_and_check(double &seconds)
	{
		const auto start = std::chrono::steady_clock::now();
		EXPECT_EQ(kvor_daemon("svcd", nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, nullptr),
		          KVOR_ERR_KILL);
		seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		// Every poll sleeps for at least its millisecond.
		EXPECT_GE(seconds, 1.0) << "the wait was cut short";
		EXPECT_EQ(kvf_calls(pidfds_ ? "poll" : "kill"), 1 + 1 + 1000);
		const std::vector<LogLine> want = {{LOG_WARNING, "Failed to kill daemon: " + E(0)}};
		EXPECT_EQ(new_lines(1), want);
		EXPECT_TRUE(kt::exists(P));
	}

	bool pidfds_ = true;
	pid_t victim_ = -1;
};

// An interrupted sleep is resumed for the time that remained of its
// millisecond. Whether a resumption is still due depends on how long the
// interrupted call took, so the number of calls is not fixed: a sleep whose
// millisecond ran out meanwhile simply ends, and the next poll's sleep asks
// for a whole one again.
TEST_F(StopWait, InterruptedSleepsResumeForTheRest)
{
	ft::arm(running_throughout({ft::fail("nanosleep", EINTR, 1, 3)}));
	double seconds = 0;
	stop_and_check(seconds);

	const std::vector<long> asked = sleeps_asked();
	ASSERT_GE(asked.size(), 4u);
	EXPECT_EQ(asked[0], whole_ms);
	// Calls 2 to 4 follow an interrupted one: each resumes that sleep for
	// what is left of it, or starts the next poll's sleep.
	for (size_t i = 1; i <= 3; ++i) {
		EXPECT_GT(asked[i], 0) << "call " << i + 1;
		if (asked[i] == whole_ms)
			continue;
		EXPECT_LE(asked[i], asked[i - 1]) << "call " << i + 1 << " asked for more than was left";
	}
	// One whole millisecond per poll: an interruption never restarts a sleep
	// from the beginning, and what follows are resumptions only.
	const auto whole = std::count(asked.begin(), asked.end(), whole_ms);
	EXPECT_EQ(whole, 1000);
	EXPECT_EQ(static_cast<long>(asked.size()), kvf_calls("nanosleep"));
	EXPECT_LE(asked.size(), 1000u + 3u);
	for (size_t i = 4; i < asked.size(); ++i)
		EXPECT_EQ(asked[i], whole_ms) << "call " << i + 1 << " was not interrupted before it";
}

// Interrupted at every call, each sleep keeps resuming until its own
// millisecond is over, so the wait still lasts its full thousand polls.
// A sleep that gave up on the first interruption would end the wait at once.
TEST_F(StopWait, SleepsInterruptedEveryTimeStillLastTheirMillisecond)
{
	ft::arm(running_throughout({ft::fail("nanosleep", EINTR, 1, -1)}));
	double seconds = 0;
	stop_and_check(seconds);

	// The trace holds the first few thousand calls: enough for the first
	// sleeps, whose requests shrink until the next poll asks for a whole one.
	const std::vector<long> asked = sleeps_asked();
	ASSERT_GE(asked.size(), 2u);
	EXPECT_EQ(asked[0], whole_ms);
	size_t polls = 1;
	for (size_t i = 1; i < asked.size(); ++i) {
		if (asked[i] == whole_ms) {
			++polls;
			continue;
		}
		EXPECT_GT(asked[i], 0) << "call " << i + 1;
		EXPECT_LE(asked[i], asked[i - 1]) << "call " << i + 1 << " asked for more than was left";
	}
	EXPECT_GE(kvf_calls("nanosleep"), 1000);
	EXPECT_LE(polls, 1000u);
}

} // namespace

namespace {

// Without pidfds the wait probes by number: 1000 probes after the read's
// and the kill, each answered "alive", with /proc unreadable (as under
// hidepid) so that the zombie the kill really leaves cannot tell otherwise.
// Root's stop opens the run directory first; the /proc reads come after.
TEST_F(StopWait, WithoutPidfdsTheWaitProbesByNumber)
{
	ft::arm({ft::fail("pidfd_open", ENOSYS, 1, -1), ft::skip("kill", 3, -1),
	         ft::fail("open", EACCES, first_proc_open(), -1)});
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(kvor_daemon("svcd", nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, nullptr), KVOR_ERR_KILL);
	EXPECT_GE(kt::seconds_since(start), 1.0) << "the wait was cut short";
	EXPECT_EQ(kvf_calls("kill"), 1 + 1 + 1000);
	EXPECT_EQ(kvf_calls("poll"), 0);
	const std::vector<LogLine> want = {{LOG_WARNING, "Failed to kill daemon: " + E(0)}};
	EXPECT_EQ(new_lines(1), want);
	EXPECT_TRUE(kt::exists(P));
}

// A real storm of signals whose handler does not restart calls, through the
// whole wait: still a thousand polls of a whole millisecond each.
TEST_F(StopWait, SignalStormChangesNeitherResultNorLength)
{
	kt::SignalStorm storm;
	while (storm.hits() < 10)
		pause();
	ft::arm(running_throughout({}));
	double seconds = 0;
	stop_and_check(seconds);
	const int seen = storm.stop();
	EXPECT_GE(seen, 50) << "the storm hardly happened";
}

int stop_svcd() { return kvor_daemon("svcd", nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, nullptr); }

class StopRace : public ft::Faults {};

// A start right after the stop's kill writes its file before the stop's
// removal locks it: the removal leaves the successor's file.
TEST_F(StopRace, SuccessorsFileSurvivesTheRemoval)
{
	const pid_t old_instance = record_live_instance();

	// The read locks and unlocks (flock 1, 2); the removal's lock is flock 3.
	ft::Hold hold;
	const pid_t stopper = ft::start_armed({ft::hold("flock", hold.held_end(), 3)}, stop_svcd, 0);
	ASSERT_TRUE(hold.reached()) << "the stop never reached its removal";
	EXPECT_FALSE(kt::alive(old_instance));
	kt::Pipe started;
	std::fflush(nullptr);
	const pid_t successor = fork();
	if (successor == 0) {
		kvf_reset();
		const int r = kvor_daemon("svcd", nullptr, nullptr, nullptr,
		                          KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE | KVOR_NO_DETACH, nullptr);
		started.send(std::to_string(r));
		started.close_write();
		for (;;)
			pause();
	}
	EXPECT_EQ(started.receive_all(), "0");
	hold.release();
	EXPECT_EQ(kt::exit_code(kt::reap(stopper)), 0) << "the stop's result was not 0";
	EXPECT_EQ(kt::read_file(P), std::to_string(successor) + "\n") << "the successor's file was lost";
	kill(successor, SIGKILL);
	kt::reap(successor);
}

// The next fork in this PID namespace gets pid.
bool next_pid_is(pid_t pid)
{
	std::ofstream last("/proc/sys/kernel/ns_last_pid");
	last << pid - 1;
	last.close();
	return last.good();
}

// Ends the service user's process whose id the file records and gives that
// id to a new root sleeper, the bystander; -1 where the next id cannot be
// chosen.
pid_t id_to_bystander(pid_t pid)
{
	kill(pid, SIGKILL);
	for (int i = 0; i < 5000 && kill(pid, 0) == 0; ++i)
		usleep(1000);
	return next_pid_is(pid) ? kt::spawn_sleeper() : -1;
}

// The service's process, its id recorded in a file of its own user's
// directory.
void record_service(kt::Orphan &service, uid_t svc)
{
	kt::make_dirs(kt::svcd_dir);
	ASSERT_EQ(chown(kt::svcd_dir.c_str(), svc, svc), 0);
	ASSERT_GT(service.pid(), 0);
	kt::write_file(P, std::to_string(service.pid()) + "\n");
	ASSERT_EQ(chown(P.c_str(), svc, svc), 0);
}

// The stop held after it read the service's process's owner and before it
// signals: the process exits and a root bystander takes its id. The pidfd
// still names the process that was judged, which is gone.
TEST_F(StopRace, IdTakenAfterTheOwnerReadSparesTheNewHolder)
{
	KVOR_REQUIRE_ROOT();
	KVOR_REQUIRE_PIDFDS("to pin the process: by number, an id taken between the owner read and the signal is hit");
	constexpr uid_t svc = 4101;
	use_name("svcd");
	kt::Orphan service([] { return kt::become(svc, svc, svc, svc, {svc}); });
	ASSERT_NO_FATAL_FAILURE(record_service(service, svc));

	// Poll 1 is the read's probe, poll 2 the check right after the owner read.
	ft::Hold hold;
	const pid_t stopper = ft::start_armed({ft::hold("poll", hold.held_end(), 2)}, stop_svcd, 0);
	ASSERT_TRUE(hold.reached()) << "the stop never reached its check after the owner read";
	const pid_t bystander = id_to_bystander(service.pid());
	if (bystander < 0) {
		hold.release();
		kt::reap(stopper);
		GTEST_SKIP() << "cannot choose the next pid (ns_last_pid not writable)";
	}
	ASSERT_EQ(bystander, service.pid()) << "the id went elsewhere";
	hold.release();
	EXPECT_EQ(kt::exit_code(kt::reap(stopper)), 0) << "the stop's result was not 0";
	EXPECT_TRUE(kt::alive(bystander)) << "the stop killed the id's new holder";
	EXPECT_TRUE(kt::exists(P));
	kill(bystander, SIGKILL);
	kt::reap(bystander);
}

// The stop held at its own pidfd_open, before the owner read: the service's
// process exits and a root bystander takes its id. The pidfd then pins the
// bystander, and the owner read concerns it: refused, the bystander lives.
TEST_F(StopRace, IdTakenBeforeThePidfdIsOpenedSparesTheNewHolder)
{
	KVOR_REQUIRE_ROOT();
	if (!kt::kernel_has_pidfds())
		GTEST_SKIP() << "needs pidfds (Linux 5.3): a stop by number has this window";
	constexpr uid_t svc = 4101;
	use_name("svcd");
	kt::Orphan service([] { return kt::become(svc, svc, svc, svc, {svc}); });
	ASSERT_NO_FATAL_FAILURE(record_service(service, svc));

	// pidfd_open 1 is the read's probe, 2 the stop's own.
	ft::Hold hold;
	const pid_t stopper = ft::start_armed({ft::hold("pidfd_open", hold.held_end(), 2)}, stop_svcd, KVOR_ERR_KILL);
	ASSERT_TRUE(hold.reached()) << "the stop never reached its pidfd_open";
	const pid_t bystander = id_to_bystander(service.pid());
	if (bystander < 0) {
		hold.release();
		kt::reap(stopper);
		GTEST_SKIP() << "cannot choose the next pid (ns_last_pid not writable)";
	}
	ASSERT_EQ(bystander, service.pid()) << "the id went elsewhere";
	hold.release();
	EXPECT_EQ(kt::exit_code(kt::reap(stopper)), 0) << "the stop's result was not -984";
	EXPECT_TRUE(kt::alive(bystander)) << "the stop killed the id's new holder";
	EXPECT_EQ(kt::read_file(P), std::to_string(bystander) + "\n");
	const std::vector<LogLine> want = {{LOG_WARNING, "Failed to kill daemon: " + E(EPERM)}};
	EXPECT_EQ(new_lines(1), want);
	kill(bystander, SIGKILL);
	kt::reap(bystander);
}

// Without pidfds or statx the stop still judges: each of these runs with
// the interposer answering ENOSYS, or EPERM as a filter does.
struct FallbackCase {
	const char *name;
	std::vector<ft::Arm> arms;
};
void PrintTo(const FallbackCase &c, std::ostream *os) { kt::print_case(c, os); }

struct FallbackLayout {
	const char *name;
	uid_t dir_owner;
	uid_t file_owner;
	uid_t proc_uid;
	bool mounted; // a tmpfs over the run directory
	bool stopped;
};

class StopFallback : public ft::Faults, public testing::WithParamInterface<FallbackCase> {};

TEST_P(StopFallback, StopsAndRefusesAsWithThem)
{
	KVOR_REQUIRE_ROOT();
	constexpr uid_t svc = 4101;
	const FallbackLayout layouts[] = {
		{"service file in service directory", svc, svc, svc, false, true},
		{"root daemon in root directory", 0, 0, 0, false, true},
		{"root file replayed in service directory", svc, 0, 0, false, false},
		{"service file naming root", svc, svc, 0, false, false},
		{"tmpfs over the directory", 0, 0, 0, true, false},
	};
	kt::make_dirs(kt::svcd_dir);
	use_name("svcd");
	for (const FallbackLayout &l : layouts) {
		SCOPED_TRACE(l.name);
		if (l.mounted) {
			ASSERT_EQ(mount("none", kt::svcd_dir.c_str(), "tmpfs", 0, nullptr), 0) << E(errno);
		}
		ASSERT_EQ(chown(kt::svcd_dir.c_str(), l.dir_owner, l.dir_owner), 0);
		const uid_t uid = l.proc_uid;
		kt::Orphan target([uid] { return kt::become(uid, uid, uid, uid, {uid}); });
		ASSERT_GT(target.pid(), 0);
		kt::write_file(P, std::to_string(target.pid()) + "\n");
		ASSERT_EQ(chown(P.c_str(), l.file_owner, l.file_owner), 0);

		ft::arm(GetParam().arms);
		const int result = stop_svcd();
		const int injected = kvf_injected();
		if (l.stopped) {
			EXPECT_EQ(result, 0);
			for (int i = 0; i < 5000 && kt::alive(target.pid()); ++i)
				usleep(1000);
			EXPECT_FALSE(kt::alive(target.pid()));
			EXPECT_FALSE(kt::exists(P));
		} else {
			EXPECT_EQ(result, KVOR_ERR_KILL);
			EXPECT_TRUE(kt::alive(target.pid()));
			const std::vector<LogLine> want = {{LOG_WARNING, "Failed to kill daemon: " + E(EPERM)}};
			EXPECT_EQ(new_lines(1), want);
		}
		EXPECT_GT(injected, 0);
		unlink(P.c_str());
		if (l.mounted)
			umount2(kt::svcd_dir.c_str(), MNT_DETACH);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Stop, StopFallback,
	testing::Values(FallbackCase{"NoPidfds", {ft::fail("pidfd_open", ENOSYS, 1, -1),
	                                          ft::fail("pidfd_send_signal", ENOSYS, 1, -1)}},
	                FallbackCase{"NoStatx", {ft::fail("statx", ENOSYS, 1, -1)}},
	                FallbackCase{"StatxRefused", {ft::fail("statx", EPERM, 1, -1)}},
	                FallbackCase{"NeitherPidfdsNorStatx", {ft::fail("pidfd_open", ENOSYS, 1, -1),
	                                                       ft::fail("pidfd_send_signal", ENOSYS, 1, -1),
	                                                       ft::fail("statx", ENOSYS, 1, -1)}}),
	kt::case_name);

} // namespace

namespace {

// A stop started with 0, 1 and 2 closed, held where it holds the run
// directory (at its statx) and the pidfd (at its check after the owner
// read): each is close-on-exec and above the standard streams.
struct HeldDescriptorCase {
	const char *name;
	const char *held_at;
	int nth;
	const char *target; // null: the run directory
};
void PrintTo(const HeldDescriptorCase &c, std::ostream *os) { kt::print_case(c, os); }

class StopDescriptors : public ft::Faults, public testing::WithParamInterface<HeldDescriptorCase> {};

TEST_P(StopDescriptors, CloseOnExecAndAboveTheStandardStreams)
{
	const HeldDescriptorCase &c = GetParam();
	if (c.target == nullptr)
		KVOR_REQUIRE_ROOT(); // only a stopper that may signal anyone opens the directory
	else
		KVOR_REQUIRE_PIDFDS("for the stop to hold one");
	record_live_instance();
	char real[PATH_MAX];
	const std::string target = c.target != nullptr ? c.target : realpath(kt::svcd_dir.c_str(), real);
	ft::Hold hold;
	std::fflush(nullptr);
	const pid_t stopper = fork();
	if (stopper == 0) {
		close(0);
		close(1);
		close(2);
		ft::arm({ft::hold(c.held_at, hold.held_end(), c.nth)});
		_exit(stop_svcd() == 0 ? 0 : 1);
	}
	ASSERT_TRUE(hold.reached()) << "never reached " << c.held_at;
	const auto fds = ft::descriptors_to(stopper, target);
	hold.release();
	EXPECT_EQ(kt::exit_code(kt::reap(stopper)), 0);
	ASSERT_EQ(fds.size(), 1u);
	EXPECT_GT(fds[0].first, 2);
	EXPECT_NE(fds[0].second & O_CLOEXEC, 0) << "flags " << std::oct << fds[0].second;
}

INSTANTIATE_TEST_SUITE_P(Stop, StopDescriptors,
                         testing::Values(HeldDescriptorCase{"RunDirectory", "statx", 1, nullptr},
                                         HeldDescriptorCase{"Pidfd", "poll", 2, "anon_inode:[pidfd]"}),
                         kt::case_name);

} // namespace
