// Faults on the stop request: signalling, probing, the wait and the removal.
#include <cerrno>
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

class StopWait : public ft::Faults {};

// An interrupted sleep is resumed for the time that remained, and the
// interruption leaves no trace in the result or the warning's text. The
// recorded process is an unreaped child, so it stays probe-able throughout.
TEST_F(StopWait, InterruptedSleepsResumeForTheRest)
{
	kt::make_dirs(kt::svcd_dir);
	use_name("svcd");
	const pid_t zombie = fork();
	if (zombie == 0)
		_exit(0);
	kt::write_file(P, std::to_string(zombie) + "\n");

	ft::arm({ft::fail("nanosleep", EINTR, 1, 3)});
	EXPECT_EQ(kvor_daemon("svcd", nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, nullptr),
	          KVOR_ERR_KILL);
	// Each resumed sleep asks for what is left of the millisecond: less
	// every time, and more than nothing.
	std::istringstream trace(kvf_trace());
	std::vector<long> asked;
	for (std::string call; trace >> call && asked.size() < 5;)
		if (call.rfind("nanosleep(", 0) == 0)
			asked.push_back(std::stol(call.substr(10)));
	ASSERT_EQ(asked.size(), 5u);
	EXPECT_EQ(asked[0], 1000000);
	for (int i = 1; i <= 3; ++i) {
		EXPECT_GT(asked[i], 0);
		EXPECT_LE(asked[i], asked[i - 1]) << "asked for more than was left";
	}
	EXPECT_LT(asked[3], 1000000);
	EXPECT_EQ(asked[4], 1000000) << "the next poll sleeps a whole millisecond again";
	EXPECT_EQ(kvf_calls("nanosleep"), 1003);
	EXPECT_EQ(kvf_calls("kill"), 1 + 1 + 1000);
	const std::vector<LogLine> want = {{LOG_WARNING, "Failed to kill daemon: " + E(0)}};
	EXPECT_EQ(new_lines(1), want);
	EXPECT_TRUE(kt::exists(P));
	waitpid(zombie, nullptr, 0);
}

} // namespace
