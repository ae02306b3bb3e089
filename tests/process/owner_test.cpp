#include <syslog.h>
#include <unistd.h>

#include "internal.h"
#include "process_support.h"

namespace {

const std::string svcd_pid = "/var/run/svcd/svcd.pid";

// Root stops what a PID file names only when the file's owner is root or
// the named process's real user: the service's user writes that file and
// must not get root to kill someone else's process.
struct OwnerCase {
	const char *name;
	uid_t file_owner;
	uid_t ruid, euid, suid; // the recorded process
	bool killed;
};

void PrintTo(const OwnerCase &c, std::ostream *os) { *os << c.name; }

class StopAsRoot : public testing::TestWithParam<OwnerCase> {};

TEST_P(StopAsRoot, SignalsOnlyTheFileOwnersProcess)
{
	KVOR_REQUIRE_ROOT();
	const OwnerCase &c = GetParam();
	SyslogCatcher log;
	pc::Orphan target([&c] { return pc::become(c.ruid, c.euid, c.suid, c.ruid, {c.ruid}); });
	ASSERT_GT(target.pid(), 0);
	kt::make_dirs("/var/run/svcd");
	store_daemon_name("svcd");
	kt::write_file(svcd_pid, std::to_string(target.pid()) + "\n");
	ASSERT_EQ(chown(svcd_pid.c_str(), c.file_owner, c.file_owner), 0);

	if (c.killed) {
		EXPECT_EQ(stop_running_daemon(), 0);
		EXPECT_FALSE(kt::alive(target.pid()));
		EXPECT_FALSE(kt::exists(svcd_pid));
		EXPECT_TRUE(log.drain().empty());
	} else {
		EXPECT_EQ(stop_running_daemon(), KVOR_ERR_KILL);
		EXPECT_TRUE(kt::alive(target.pid()));
		EXPECT_EQ(kt::read_file(svcd_pid), std::to_string(target.pid()) + "\n");
		const std::vector<LogLine> want = {{LOG_WARNING, "Failed to kill daemon: " + pc::text_of(EPERM)}};
		EXPECT_EQ(log.wait_for(1), want);
	}
}

const OwnerCase owner_cases[] = {
	{"RootProcessInUserFile", 4101, 0, 0, 0, false},
	{"UserProcessInUserFile", 4101, 4101, 4101, 4101, true},
	{"OtherUserProcessInUserFile", 4101, 4102, 4102, 4102, false},
	// The real id counts, not the effective one.
	{"RootActingAsUserInUserFile", 4101, 0, 4101, 0, false},
	{"UserActingAsRootInUserFile", 4101, 4101, 0, 0, true},
	{"UserProcessInRootFile", 0, 4101, 4101, 4101, true},
	{"RootProcessInRootFile", 0, 0, 0, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, StopAsRoot, testing::ValuesIn(owner_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
