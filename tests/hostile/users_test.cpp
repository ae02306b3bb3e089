// SPDX-License-Identifier: MIT
// Hostile user and group names: format directives, empty, 10 KiB, numbers,
// names that do not exist. Each gives its lookup code, logs the name as
// given, keeps the caller's errno and changes no id.
#include <cerrno>
#include <syslog.h>
#include <unistd.h>

#include "hostile.h"
#include "frame/frame.h"

namespace {

// Runs each row of a table through two calls in one child process, first kvor_set_uid_gid() and
// then kvor_daemon() with KVOR_NO_DETACH, and brings the findings back as text fields. The parent
// checks them against the row's code, the ids it read before the child ran and the two expected
// log lines. The expected code also selects which of the two names the message must quote.
struct UserCase {
	const char *name;
	// Owned strings, because some rows are built from locals and temporaries that are gone when
	// the tests run.
	std::string user;
	std::string group;
	int result;
};
void PrintTo(const UserCase &c, std::ostream *os) { kt::print_case(c, os); }

std::vector<UserCase> user_cases()
{
	const std::string big(10 * 1024, 'u');
	// Only one name in each row is bad, so the code tells which lookup failed. Digits must be
	// looked up as a name, not taken as an id.
	return {
		{"UserFormatDirectives", "%n%s%x%p", "svc", KVOR_ERR_GET_UID},
		{"UserEmpty", "", "svc", KVOR_ERR_GET_UID},
		{"User10KiB", big, "svc", KVOR_ERR_GET_UID},
		{"UserNonExistent", "nosuchuser", "svc", KVOR_ERR_GET_UID},
		{"UserNumeric", std::to_string(kt::svc_uid), "svc", KVOR_ERR_GET_UID},
		{"UserWithNewline", "svc\n", "svc", KVOR_ERR_GET_UID},
		{"UserPasswdLine", "svc:x:0:0::/:/bin/sh", "svc", KVOR_ERR_GET_UID},
		{"UserInvalidUtf8", "\xff\xfe", "svc", KVOR_ERR_GET_UID},
		{"GroupFormatDirectives", "svc", "%n%s%x%p", KVOR_ERR_GET_GID},
		{"GroupEmpty", "svc", "", KVOR_ERR_GET_GID},
		{"Group10KiB", "svc", std::string(10 * 1024, 'g'), KVOR_ERR_GET_GID},
		{"GroupNonExistent", "svc", "nosuchgroup", KVOR_ERR_GET_GID},
		{"GroupNumeric", "svc", std::to_string(kt::svc_gid), KVOR_ERR_GET_GID},
		{"RootWithBadGroup", "root", "%x%x%x", KVOR_ERR_GET_GID},
	};
}

class HostileUser : public testing::TestWithParam<UserCase> {};

TEST_P(HostileUser, LookupCodeAndNothingChanged)
{
	const UserCase &c = GetParam();
	SyslogCatcher log;
	const std::string before = kt::ids_now();
	kt::Fields got = kt::run_child([&](kt::Report &r) {
		errno = kt::caller_errno;
		const int direct = kvor_set_uid_gid(c.user.c_str(), c.group.c_str());
		// Saved at once, before the report or the second call can alter errno.
		const int e = errno;
		r.add("direct", direct);
		r.add("errno", e);
		r.add("entry", kvor_daemon("svcd", nullptr, c.user.c_str(), c.group.c_str(),
		                           KVOR_NO_DETACH, nullptr));
		r.add("ids", kt::ids_now());
	});
	ASSERT_EQ(got["exit"], "0");
	EXPECT_EQ(got["direct"], std::to_string(c.result));
	EXPECT_EQ(got["entry"], std::to_string(c.result));
	EXPECT_EQ(got["errno"], std::to_string(kt::caller_errno)) << "no lookup error of its own: the caller's errno";
	EXPECT_EQ(got["ids"], before) << "ids changed";
	// The quote opened here is closed below: "nosuchuser" gives: Couldn't get uid for user
	// "nosuchuser".
	const std::string what = c.result == KVOR_ERR_GET_UID ? "uid for user \"" + c.user
	                                                      : "gid for group \"" + c.group;
	const LogLine want{LOG_ERR, "Couldn't get " + what + "\"."};
	EXPECT_EQ(log.wait_for(2), (std::vector<LogLine>{want, want}));
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileUser, testing::ValuesIn(user_cases()),
                         kt::case_name);

} // namespace
