// SPDX-License-Identifier: MIT
#include <linux/capability.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include "frame/frame.h"
#include "kvor_test.h"
#include "denials.h"

namespace {

constexpr uid_t svc = kt::svc_uid;
constexpr uid_t other = kt::other_uid;
constexpr gid_t svc_group = kt::svc_gid;
constexpr gid_t other_group = kt::other_gid;

// Puts the child in the state a case starts from: 0, a positive value when
// the setup itself failed, or seccomp's negative errno.
using Setup = int (*)();

int as_is() { return 0; }
int ok(bool done) { return done ? 0 : 1; }

// Root with group 0 among others, so that any left behind shows.
int root_in_groups() { return ok(kt::become(0, 0, 0, 0, {0, 1})); }
int svc_in_other_group() { return ok(kt::become(svc, svc, svc, other_group, {other_group})); }
int effective_svc_real_other() { return ok(kt::become(other, svc, svc, other_group, {other_group})); }
int root_lowered_to_svc() { return ok(kt::become(0, svc, 0, 0, {0, 1})); }
int plain_svc() { return ok(kt::become(svc, svc, svc, svc_group, {svc_group})); }

// Root that may change groups but not users: setuid() to another id fails.
int root_without_setuid()
{
	if (root_in_groups() != 0)
		return 1;
	__user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
	if (syscall(SYS_capget, &header, data) != 0)
		return 1;
	const unsigned bit = 1u << (CAP_SETUID % 32);
	data[CAP_SETUID / 32].effective &= ~bit;
	data[CAP_SETUID / 32].permitted &= ~bit;
	return ok(syscall(SYS_capset, &header, data) == 0);
}

int effective_svc_real_other_setreuid_denied()
{
	return effective_svc_real_other() != 0 ? 1 : kt::deny_setreuid();
}

int root_lowered_setreuid_denied() { return root_lowered_to_svc() != 0 ? 1 : kt::deny_setreuid(); }

struct UserCase {
	const char *name;
	bool needs_root;
	Setup setup;
	const char *user;
	const char *group;
	int result;
	const char *message; // the one LOG_ERR line, or none
	int error;           // errno after the call
	const char *ids;     // after the call; none: as before it
	bool gives_up_root;  // setuid(0) fails afterwards
};

void PrintTo(const UserCase &c, std::ostream *os) { kt::print_case(c, os); }

constexpr int entry = kt::caller_errno;
const std::string eperm = kt::errno_text(EPERM);
const std::string all_svc = "uid=4101/4101/4101 gid=4101/4101/4101 groups=4101,4201,4202";

const UserCase user_cases[] = {
	{"UserNull", false, as_is, nullptr, "svc", 0, nullptr, entry, nullptr, false},
	{"GroupNull", false, as_is, "svc", nullptr, 0, nullptr, entry, nullptr, false},
	{"NoSuchUser", false, as_is, "nosuch", "svc", KVOR_ERR_GET_UID, "Couldn't get uid for user \"nosuch\".", entry,
	 nullptr, false},
	{"NoSuchGroup", false, as_is, "svc", "nosuch", KVOR_ERR_GET_GID, "Couldn't get gid for group \"nosuch\".",
	 entry, nullptr, false},
	// Memberships from the group file plus the named group; group 0 is gone.
	{"RootToSvc", true, root_in_groups, "svc", "svc", 0, nullptr, entry, all_svc.c_str(), true},
	// The user's own primary group (svc) plays no part.
	{"RootToSvcInSharedGroup", true, root_in_groups, "svc", "svcshared", 0, nullptr, entry,
	 "uid=4101/4101/4101 gid=4202/4202/4202 groups=4201,4202", true},
	{"AlreadySvcNotRoot", true, svc_in_other_group, "svc", "svc", 0, nullptr, entry,
	 "uid=4101/4101/4101 gid=4102/4102/4102 groups=4102", false},
	{"EffectiveSvcRealOther", true, effective_svc_real_other, "svc", "svc", 0, nullptr, entry,
	 "uid=4101/4101/4101 gid=4102/4102/4102 groups=4102", false},
	{"RootLoweredToSvc", true, root_lowered_to_svc, "svc", "svc", 0, nullptr, entry, all_svc.c_str(), true},
	{"OrdinaryUserOtherGroup", true, plain_svc, "other", "other", KVOR_ERR_SET_GID,
	 "Failed setting gid to 4102: Operation not permitted", EPERM, nullptr, false},
	{"OrdinaryUserInitgroups", true, plain_svc, "other", "svc", KVOR_ERR_INITGROUPS,
	 "Unable to run initgroups() with username: other, gid: 4101: Operation not permitted", EPERM, nullptr,
	 false},
	// Nothing is undone: the group switch stays.
	{"SetuidRefused", true, root_without_setuid, "svc", "svc", KVOR_ERR_SET_UID,
	 "Failed setting uid to 4101: Operation not permitted", EPERM,
	 "uid=0/0/0 gid=4101/4101/4101 groups=4101,4201,4202", false},
	// These two keep the caller's errno, not setreuid()'s.
	{"RealUidRefused", true, effective_svc_real_other_setreuid_denied, "svc", "svc", KVOR_ERR_SET_RUID,
	 "Failed setting real uid to 4101.\n", entry, nullptr, false},
	{"EffectiveRootRefused", true, root_lowered_setreuid_denied, "svc", "svc", KVOR_ERR_SET_EUID,
	 "Failed setting effective uid to 0.\n", entry, nullptr, false},
};

class SetUidGid : public testing::TestWithParam<UserCase> {};

TEST_P(SetUidGid, ResultMessageErrnoAndIds)
{
	const UserCase &c = GetParam();
	if (c.needs_root) {
		KVOR_REQUIRE_ROOT();
	}
	SyslogCatcher log;
	kt::let_every_user_log();
	// Ids change for good, so each case runs in a child of its own.
	const kt::Fields got = kt::run_child([&c](kt::Report &r) {
		const int rc = c.setup();
		if (rc != 0) {
			r.add("setup", rc);
			return;
		}
		r.add("before", kt::ids_now());
		errno = entry;
		const int result = kvor_set_uid_gid(c.user, c.group);
		r.add("errno", errno);
		r.add("result", result);
		r.add("after", kt::ids_now());
		r.add("regain-root", setuid(0) == 0 ? "yes" : kt::errno_text(errno));
	});
	if (got.count("setup") != 0) {
		const int rc = std::stoi(got.at("setup"));
		ASSERT_LT(rc, 0) << "setup failed: " << rc;
		KVOR_REQUIRE_DENIAL(rc, "setreuid");
	}
	ASSERT_EQ(got.at("exit"), "0");
	EXPECT_EQ(got.at("result"), std::to_string(c.result));
	EXPECT_EQ(got.at("errno"), std::to_string(c.error));
	EXPECT_EQ(got.at("after"), c.ids != nullptr ? std::string(c.ids) : got.at("before"));
	if (c.gives_up_root) {
		EXPECT_EQ(got.at("regain-root"), eperm);
	}
	std::vector<LogLine> want;
	if (c.message != nullptr)
		want.push_back({LOG_ERR, c.message});
	EXPECT_EQ(c.message != nullptr ? log.wait_for(1) : log.drain(), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetUidGid, testing::ValuesIn(user_cases),
                         kt::case_name);

} // namespace
