// Faults on the stop request: signalling, probing, the wait and the removal.
#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <syslog.h>

#include "fault_test.h"
#include "kvor.h"

namespace {

using ft::E;

const std::string P = "/var/run/svcd/svcd.pid";

struct StopCase {
	const char *name;
	std::vector<ft::Arm> arms;
	int result;
	std::vector<LogLine> logs;
	bool victim_dies;
	bool file_kept;
};
void PrintTo(const StopCase &c, std::ostream *os) { ft::print_case(c, os); }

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
	kt::make_dirs("/var/run/svcd");
	use_name("svcd");
	const pid_t victim = ft::spawn_orphan();
	kt::write_file(P, std::to_string(victim) + "\n");

	ft::arm(c.arms);
	errno = ft::caller_errno;
	const char *text = nullptr;
	EXPECT_EQ(kvor_daemon("svcd", nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, &text), c.result);
	EXPECT_EQ(errno, ft::caller_errno);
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
	kt::make_dirs("/var/run/svcd");
	use_name("svcd");
	const pid_t zombie = fork();
	if (zombie == 0)
		_exit(0);
	kt::write_file(P, std::to_string(zombie) + "\n");

	ft::arm({ft::fail("nanosleep", EINTR, 1, 3)});
	EXPECT_EQ(kvor_daemon("svcd", nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, nullptr),
	          KVOR_ERR_KILL);
	const std::string trace = kvf_trace();
	EXPECT_NE(trace.find("nanosleep(1000000) nanosleep(500000) nanosleep(250000) "
	                     "nanosleep(125000) kill("),
	          std::string::npos)
		<< trace.substr(0, 400);
	EXPECT_EQ(kvf_calls("nanosleep"), 1003);
	EXPECT_EQ(kvf_calls("kill"), 1 + 1 + 1000);
	const std::vector<LogLine> want = {{LOG_WARNING, "Failed to kill daemon: " + E(0)}};
	EXPECT_EQ(new_lines(1), want);
	EXPECT_TRUE(kt::exists(P));
	waitpid(zombie, nullptr, 0);
}

} // namespace
