// SPDX-License-Identifier: MIT
// A name that cannot be stored: a request must not take it for a name
// cleared on purpose, which falls back on /var/run/unknown.pid.
#include <cerrno>
#include <csignal>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "fault_test.h"
#include "kvor.h"

namespace {

using ft::E;

struct LostNameCase {
	const char *name;
	const char *given;  // the name the failing call is given
	int options;
	const char *later;  // a second call's name, after the failing one; null: none
	int result;         // of the last call
	std::vector<LogLine> logs;
	bool unknown_stopped; // the process /var/run/unknown.pid records
	const char *trace;  // what the library called, from the failing call on
};
void PrintTo(const LostNameCase &c, std::ostream *os) { kt::print_case(c, os); }

class LostName : public ft::Faults, public testing::WithParamInterface<LostNameCase> {};

const std::string cannot_stop = "Failed to kill daemon: ";

std::vector<LostNameCase> lost_name_cases()
{
	return {
		// The stop reads no file and signals no one, neither svcd's
		// instance nor the one recorded under the fallback name.
		{"StopActsOnNothing", "svcd", KVOR_KILL_RUNNING, nullptr, KVOR_ERR_PID_NAME,
		 {{LOG_WARNING, cannot_stop + E(ENOMEM)}}, false, "strdup(svcd) "},
		{"StopFromAPathActsOnNothing", "/usr/sbin/svcd", KVOR_KILL_RUNNING, nullptr, KVOR_ERR_PID_NAME,
		 {{LOG_WARNING, cannot_stop + E(ENOMEM)}}, false, "strdup(svcd) "},
		// A later call without a name keeps the lost one in force.
		{"LaterStopWithoutANameActsOnNothing", "svcd", KVOR_NO_DETACH | KVOR_QUIET, "", KVOR_ERR_PID_NAME,
		 {{LOG_WARNING, cannot_stop + E(ENOMEM)}}, false, "strdup(svcd) "},
		// Cleared on purpose after the loss: the fallback, as ever.
		{"LaterStopOfAClearedNameUsesUnknown", "svcd", KVOR_NO_DETACH | KVOR_QUIET, "svcd/", 0, {}, true, nullptr},
		{"LaterStopOfALoneSlashUsesUnknown", "svcd", KVOR_NO_DETACH | KVOR_QUIET, "/", 0, {}, true, nullptr},
		// A start fails where it needs the name, and reads or writes nothing.
		{"EarlyCheckMissesTheName", "svcd", KVOR_NO_DETACH | KVOR_REFUSE_IF_RUNNING, nullptr, KVOR_ERR_PID_NAME,
		 {}, false, "strdup(svcd) "},
		{"CreationMissesTheName", "svcd", KVOR_NO_DETACH | KVOR_CREATE_PID_FILE, nullptr, KVOR_ERR_PID_NAME, {},
		 false, "strdup(svcd) "},
	};
}

TEST_P(LostName, NoRequestFallsBackOnUnknown)
{
	KVOR_REQUIRE_ROOT(); // /var/run itself, for unknown.pid
	const LostNameCase &c = GetParam();
	const pid_t instance = record_live_instance();
	const pid_t unknown = kt::spawn_sleeper(kt::Reaper::init);
	kt::write_file(kt::unknown_pid, std::to_string(unknown) + "\n");
	const std::string svcd_record = kt::read_file(kt::svcd_pid);

	ft::arm({ft::fail("strdup", ENOMEM)});
	errno = kt::caller_errno;
	const char *text = nullptr;
	int result = kvor_daemon(c.given, nullptr, nullptr, nullptr, c.options, &text);
	if (c.later != nullptr) {
		errno = kt::caller_errno;
		result = kvor_daemon(*c.later != '\0' ? c.later : nullptr, nullptr, nullptr, nullptr, KVOR_KILL_RUNNING,
		                     &text);
	}
	EXPECT_EQ(result, c.result);
	EXPECT_EQ(errno, kt::caller_errno);
	EXPECT_STREQ(text, kvor_translated_error(c.result));
	if (c.trace != nullptr) {
		EXPECT_EQ(std::string(kvf_trace()), c.trace) << "the request read or sent something";
	}
	EXPECT_EQ(new_lines(c.logs.size()), c.logs);
	if (c.unknown_stopped) {
		for (int i = 0; i < 5000 && kt::alive(unknown); ++i)
			usleep(1000);
	}
	EXPECT_EQ(kt::alive(unknown), !c.unknown_stopped);
	EXPECT_EQ(kt::exists(kt::unknown_pid), !c.unknown_stopped);
	EXPECT_TRUE(kt::alive(instance));
	EXPECT_EQ(kt::read_file(kt::svcd_pid), svcd_record);
	kill(instance, SIGKILL);
	kill(unknown, SIGKILL);
	unlink(kt::unknown_pid.c_str());
}

INSTANTIATE_TEST_SUITE_P(State, LostName, testing::ValuesIn(lost_name_cases()), kt::case_name);

} // namespace
