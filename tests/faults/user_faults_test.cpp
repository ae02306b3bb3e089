// SPDX-License-Identifier: MIT
// Faults on the user and group switch: lookups failing with an error of
// their own, and each id change failing, with what was already changed kept.
#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <syslog.h>
#include <unistd.h>

#include "fault_test.h"
#include "kvor.h"

namespace {

using ft::E;

// Where the process starts: root, or already on its way to svc.
enum class Start { root, effective_svc_real_other, effective_svc_real_root };

// One row: the ids the process starts with, the calls made to fail, and what must be seen
// afterwards. An err of K means the switch left the caller's errno as it was; log is the text of
// the one LOG_ERR line expected.
struct UserCase {
	const char *name;
	Start start;
	std::vector<ft::Arm> arms;
	int result;
	int err;
	std::string log;
	std::string ids; // kt::ids_now() afterwards
};
void PrintTo(const UserCase &c, std::ostream *os) { kt::print_case(c, os); }

constexpr int K = kt::caller_errno;

std::vector<UserCase> user_cases()
{
	// Ids read real/effective/saved. The single group 0 comes from the setgroups() call in the
	// test body, so a row expecting this string says that nothing changed.
	const std::string root = "uid=0/0/0 gid=0/0/0 groups=0";
	// The ids show how far each switch got. RealUidFails starts from setresuid(4102, 4101, 0) and
	// still reads 4102/4101/0. When initgroups fails, setgid has already moved all three gids to
	// 4101 while the groups are still 0; when setuid fails, the groups have moved as well. The
	// last row starts at 0/4101/0 and ends at 0/0/0, so root was regained before setuid failed.
	return {
		{"UserLookupFails", Start::root, {ft::fail("getpwnam", EIO)}, KVOR_ERR_GET_UID, EIO,
		 "Couldn't get uid for user \"svc\".", root},
		{"UserLookupFindsNothing", Start::root, {ft::fail("getpwnam", 0)}, KVOR_ERR_GET_UID, K,
		 "Couldn't get uid for user \"svc\".", root},
		{"GroupLookupFails", Start::root, {ft::fail("getgrnam", ENOMEM)}, KVOR_ERR_GET_GID, ENOMEM,
		 "Couldn't get gid for group \"svc\".", root},
		// These two report the caller's errno, not the failure's.
		{"RealUidFails", Start::effective_svc_real_other, {ft::fail("setreuid", EPERM)},
		 KVOR_ERR_SET_RUID, K, "Failed setting real uid to " + std::to_string(kt::svc_uid) + ".\n", "uid=4102/4101/0 gid=0/0/0 groups=0"},
		{"EffectiveUidFails", Start::effective_svc_real_root, {ft::fail("setreuid", EPERM)},
		 KVOR_ERR_SET_EUID, K, "Failed setting effective uid to 0.\n", "uid=0/4101/0 gid=0/0/0 groups=0"},
		{"SetGidFails", Start::root, {ft::fail("setgid", EPERM)}, KVOR_ERR_SET_GID, EPERM,
		 "Failed setting gid to " + std::to_string(kt::svc_gid) + ": " + E(EPERM), root},
		// Nothing done before a failure is undone.
		{"InitgroupsFailsAfterTheGroupChanged", Start::root, {ft::fail("initgroups", EPERM)},
		 KVOR_ERR_INITGROUPS, EPERM,
		 "Unable to run initgroups() with username: svc, gid: " + std::to_string(kt::svc_gid) + ": " + E(EPERM), "uid=0/0/0 gid=4101/4101/4101 groups=0"},
		{"SetUidFailsAfterGroupsChanged", Start::root, {ft::fail("setuid", EAGAIN)},
		 KVOR_ERR_SET_UID, EAGAIN, "Failed setting uid to " + std::to_string(kt::svc_uid) + ": " + E(EAGAIN),
		 "uid=0/0/0 gid=4101/4101/4101 groups=4101,4201,4202"},
		// Root whose effective id was lowered regains it, then fails later on.
		{"RegainedRootThenSetUidFails", Start::effective_svc_real_root, {ft::fail("setuid", EAGAIN)},
		 KVOR_ERR_SET_UID, EAGAIN, "Failed setting uid to " + std::to_string(kt::svc_uid) + ": " + E(EAGAIN),
		 "uid=0/0/0 gid=4101/4101/4101 groups=4101,4201,4202"},
	};
}

class UserFaults : public ft::Faults, public testing::WithParamInterface<UserCase> {};

TEST_P(UserFaults, ResultLogErrnoAndIds)
{
	KVOR_REQUIRE_ROOT();
	const UserCase &c = GetParam();
	kt::Fields got = kt::run_child([&](kt::Report &r) {
		const gid_t root_only[] = {0};
		// Gives every row the same known group list, whatever the test was started with. It has to
		// come before setresuid(), because lowering the effective uid takes away the right to set
		// groups.
		setgroups(1, root_only);
		const uid_t real = c.start == Start::effective_svc_real_other ? kt::other_uid : 0;
		// The saved uid stays 0 in both lowered starts, which is what lets the process get root
		// back. A failure here is reported under its own key, so it is not mistaken for a result
		// of the switch.
		if (c.start != Start::root && setresuid(real, kt::svc_uid, 0) != 0) {
			r.add("setup", kt::errno_text(errno));
			return;
		}
		// Armed only after the starting ids are in place, so the faults are meant for the switch
		// alone.
		ft::arm(c.arms);
		errno = K;
		const int result = kvor_set_uid_gid("svc", "svc");
		// Taken before the report is built, since building it may change errno.
		const int e = errno;
		r.add("result", result);
		r.add("errno", e);
		r.add("ids", kt::ids_now());
	});
	ASSERT_EQ(got["exit"], "0");
	ASSERT_EQ(got.count("setup"), 0u) << "setresuid: " << got["setup"];
	EXPECT_EQ(got["result"], std::to_string(c.result));
	EXPECT_EQ(got["errno"], std::to_string(c.err)) << E(std::stoi(got["errno"]));
	EXPECT_EQ(got["ids"], c.ids) << "real, effective and saved ids, groups";
	const std::vector<LogLine> want = {{LOG_ERR, c.log}};
	EXPECT_EQ(new_lines(1), want);
}

INSTANTIATE_TEST_SUITE_P(User, UserFaults, testing::ValuesIn(user_cases()),
                         kt::case_name);

class StartFaults : public ft::Faults {};

// Through the entry point a failing switch keeps its own errno and text.
TEST_F(StartFaults, FailingSwitchKeepsTheStepsErrno)
{
	KVOR_REQUIRE_ROOT();
	use_name("svcd");
	kt::Fields got = kt::run_child([&](kt::Report &r) {
		ft::arm({ft::fail("setuid", EAGAIN)});
		errno = K;
		// Starts as null so that a call that sets no text shows up as "<null>" in the report.
		const char *text = nullptr;
		// Without detaching, the call returns in the child that armed the fault. The PID file is
		// requested so that its absence at the end means something.
		const int result = kvor_daemon(nullptr, nullptr, "svc", "svc",
		                               KVOR_NO_DETACH | KVOR_CREATE_PID_FILE, &text);
		const int e = errno;
		r.add("result", result);
		r.add("errno", e);
		r.add("text", text != nullptr ? text : "<null>");
	});
	ASSERT_EQ(got["exit"], "0");
	EXPECT_EQ(got["result"], std::to_string(KVOR_ERR_SET_UID));
	EXPECT_EQ(got["errno"], std::to_string(EAGAIN));
	EXPECT_EQ(got["text"], "Failed to set uid.");
	// The log carries the uid and the system's reason, while the returned text is only the general
	// one for the result code.
	const std::vector<LogLine> want = {{LOG_ERR, "Failed setting uid to " + std::to_string(kt::svc_uid) + ": " + E(EAGAIN)}};
	EXPECT_EQ(new_lines(1), want);
	EXPECT_FALSE(kt::exists(kt::svcd_pid)) << "no PID file after a failed switch";
}

} // namespace
