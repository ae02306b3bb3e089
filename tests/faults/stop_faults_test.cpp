// Faults on the stop request: signalling, probing, the wait and the removal.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <sstream>
#include <sys/wait.h>
#include <syslog.h>

#include "fault_test.h"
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

// The read probes first (kill 1), then come SIGKILL (kill 2) and the wait's
// probes (kill 3 on).
std::vector<StopCase> stop_cases()
{
	const std::string kill_failed = "Failed call to kill() function. ";
	return {
		{"SignalFails", {ft::fail("kill", EPERM, 2)}, KVOR_ERR_UNEXPECTED,
		 {{LOG_ERR, kill_failed + E(EPERM)}}, false, true},
		{"SignalFindsNoProcess", {ft::fail("kill", ESRCH, 2)}, 0, {}, false, true},
		{"ProbeFails", {ft::fail("kill", EINVAL, 3)}, KVOR_ERR_UNEXPECTED,
		 {{LOG_ERR, kill_failed + E(EINVAL)}}, true, true},
		{"RemovalFails", {ft::fail("unlink", EACCES)}, 0,
		 {{LOG_ERR, "Failed to remove PID-file " + P + ". " + E(EACCES)}}, true, true},
	};
}

class StopFaults : public ft::Faults, public testing::WithParamInterface<StopCase> {};

TEST_P(StopFaults, ResultLogAndWhatIsLeft)
{
	const StopCase &c = GetParam();
	kt::make_dirs(kt::svcd_dir);
	use_name("svcd");
	const pid_t victim = kt::spawn_orphan();
	kt::write_file(P, std::to_string(victim) + "\n");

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
                         [](const auto &info) { return std::string(info.param.name); });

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

// The recorded process is a live child, found running by the stop's read;
// killed and left unreaped, it stays probe-able throughout and the stop
// request waits out all its polls.
class StopWait : public ft::Faults {
protected:
	void SetUp() override
	{
		ft::Faults::SetUp();
		kt::make_dirs(kt::svcd_dir);
		use_name("svcd");
		zombie_ = kt::spawn_sleeper();
		kt::write_file(P, std::to_string(zombie_) + "\n");
	}
	void TearDown() override
	{
		kill(zombie_, SIGKILL);
		waitpid(zombie_, nullptr, 0);
		ft::Faults::TearDown();
	}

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
		EXPECT_EQ(kvf_calls("kill"), 1 + 1 + 1000);
		const std::vector<LogLine> want = {{LOG_WARNING, "Failed to kill daemon: " + E(0)}};
		EXPECT_EQ(new_lines(1), want);
		EXPECT_TRUE(kt::exists(P));
	}

	pid_t zombie_ = -1;
};

// An interrupted sleep is resumed for the time that remained of its
// millisecond. Whether a resumption is still due depends on how long the
// interrupted call took, so the number of calls is not fixed: a sleep whose
// millisecond ran out meanwhile simply ends, and the next poll's sleep asks
// for a whole one again.
TEST_F(StopWait, InterruptedSleepsResumeForTheRest)
{
	ft::arm({ft::fail("nanosleep", EINTR, 1, 3)});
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
	ft::arm({ft::fail("nanosleep", EINTR, 1, -1)});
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
