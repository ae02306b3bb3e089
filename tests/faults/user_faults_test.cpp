// Faults on the user and group switch: lookups failing with an error of
// their own, and each id change failing, with what was already changed kept.
#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <sstream>
#include <syslog.h>
#include <unistd.h>

#include "fault_test.h"
#include "kvor.h"

namespace {

using ft::E;

// Where the process starts: root, or already on its way to svc.
enum class Start { root, effective_svc_real_other, effective_svc_real_root };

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
	const std::string root = "uid=0/0/0 gid=0/0/0 groups=0";
	return {
		{"UserLookupFails", Start::root, {ft::fail("getpwnam", EIO)}, KVOR_ERR_GET_UID, EIO,
		 "Couldn't get uid for user \"svc\".", root},
		{"UserLookupFindsNothing", Start::root, {ft::fail("getpwnam", 0)}, KVOR_ERR_GET_UID, K,
		 "Couldn't get uid for user \"svc\".", root},
		{"GroupLookupFails", Start::root, {ft::fail("getgrnam", ENOMEM)}, KVOR_ERR_GET_GID, ENOMEM,
		 "Couldn't get gid for group \"svc\".", root},
		// These two report the caller's errno, not the failure's.
		{"RealUidFails", Start::effective_svc_real_other, {ft::fail("setreuid", EPERM)},
		 KVOR_ERR_SET_RUID, K, "Failed setting real uid to 4101.\n", "uid=4102/4101/0 gid=0/0/0 groups=0"},
		{"EffectiveUidFails", Start::effective_svc_real_root, {ft::fail("setreuid", EPERM)},
		 KVOR_ERR_SET_EUID, K, "Failed setting effective uid to 0.\n", "uid=0/4101/0 gid=0/0/0 groups=0"},
		{"SetGidFails", Start::root, {ft::fail("setgid", EPERM)}, KVOR_ERR_SET_GID, EPERM,
		 "Failed setting gid to 4101: " + E(EPERM), root},
		// Nothing done before a failure is undone.
		{"InitgroupsFailsAfterTheGroupChanged", Start::root, {ft::fail("initgroups", EPERM)},
		 KVOR_ERR_INITGROUPS, EPERM,
		 "Unable to run initgroups() with username: svc, gid: 4101: " + E(EPERM), "uid=0/0/0 gid=4101/4101/4101 groups=0"},
		{"SetUidFailsAfterGroupsChanged", Start::root, {ft::fail("setuid", EAGAIN)},
		 KVOR_ERR_SET_UID, EAGAIN, "Failed setting uid to 4101: " + E(EAGAIN),
		 "uid=0/0/0 gid=4101/4101/4101 groups=4101,4201,4202"},
		// Root whose effective id was lowered regains it, then fails later on.
		{"RegainedRootThenSetUidFails", Start::effective_svc_real_root, {ft::fail("setuid", EAGAIN)},
		 KVOR_ERR_SET_UID, EAGAIN, "Failed setting uid to 4101: " + E(EAGAIN),
		 "uid=0/0/0 gid=4101/4101/4101 groups=4101,4201,4202"},
	};
}

class UserFaults : public ft::Faults, public testing::WithParamInterface<UserCase> {};

TEST_P(UserFaults, ResultLogErrnoAndIds)
{
	KVOR_REQUIRE_ROOT();
	const UserCase &c = GetParam();
	kt::Pipe report;
	const int status = kt::run_forked([&] {
		const gid_t root_only[] = {0};
		setgroups(1, root_only);
		if (c.start == Start::effective_svc_real_other && setresuid(4102, 4101, 0) != 0)
			return 10;
		if (c.start == Start::effective_svc_real_root && setresuid(0, 4101, 0) != 0)
			return 11;
		ft::arm(c.arms);
		errno = K;
		const int r = kvor_set_uid_gid("svc", "svc");
		const int e = errno;
		report.send(std::to_string(r) + ' ' + std::to_string(e) + '\n' + kt::ids_now());
		return 0;
	});
	ASSERT_EQ(kt::exit_code(status), 0);
	std::istringstream in(report.receive_all());
	int result = 0, err = 0;
	in >> result >> err;
	in.get();
	std::string after;
	std::getline(in, after);
	EXPECT_EQ(result, c.result);
	EXPECT_EQ(err, c.err) << E(err);
	EXPECT_EQ(after, c.ids) << "real, effective and saved ids, groups";
	const std::vector<LogLine> want = {{LOG_ERR, c.log}};
	EXPECT_EQ(new_lines(1), want);
}

INSTANTIATE_TEST_SUITE_P(User, UserFaults, testing::ValuesIn(user_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

class StartFaults : public ft::Faults {};

// Through the entry point a failing switch keeps its own errno and text.
TEST_F(StartFaults, FailingSwitchKeepsTheStepsErrno)
{
	KVOR_REQUIRE_ROOT();
	use_name("svcd");
	kt::Pipe report;
	const int status = kt::run_forked([&] {
		ft::arm({ft::fail("setuid", EAGAIN)});
		errno = K;
		const char *text = nullptr;
		const int r = kvor_daemon(nullptr, nullptr, "svc", "svc",
		                          KVOR_NO_DETACH | KVOR_CREATE_PID_FILE, &text);
		report.send(std::to_string(r) + ' ' + std::to_string(errno) + ' ' + text);
		return 0;
	});
	ASSERT_EQ(kt::exit_code(status), 0);
	EXPECT_EQ(report.receive_all(), std::to_string(KVOR_ERR_SET_UID) + ' ' + std::to_string(EAGAIN) +
	                                    " Failed to set uid.");
	const std::vector<LogLine> want = {{LOG_ERR, "Failed setting uid to 4101: " + E(EAGAIN)}};
	EXPECT_EQ(new_lines(1), want);
	EXPECT_FALSE(kt::exists(kt::svcd_pid)) << "no PID file after a failed switch";
}

} // namespace
