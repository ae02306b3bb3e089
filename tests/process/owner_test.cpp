// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "frame/frame.h"
#include "process/process.h"
#include "kvor_test.h"
#include "denials.h"

namespace {

const std::string &svcd_pid = kt::svcd_pid;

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
	kt::Orphan target([&c] { return kt::become(c.ruid, c.euid, c.suid, c.ruid, {c.ruid}); });
	ASSERT_GT(target.pid(), 0);
	kt::make_dirs(kt::svcd_dir);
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
		const std::vector<LogLine> want = {kt::kill_warning(EPERM)};
		EXPECT_EQ(log.wait_for(1), want);
	}
}

constexpr uid_t svc = kt::svc_uid;
constexpr uid_t other = kt::other_uid;

const OwnerCase owner_cases[] = {
	{"RootProcessInUserFile", svc, 0, 0, 0, false},
	{"UserProcessInUserFile", svc, svc, svc, svc, true},
	{"OtherUserProcessInUserFile", svc, other, other, other, false},
	// The real id counts, not the effective one.
	{"RootActingAsUserInUserFile", svc, 0, svc, 0, false},
	{"UserActingAsRootInUserFile", svc, svc, 0, 0, true},
	{"UserProcessInRootFile", 0, svc, svc, svc, true},
	{"RootProcessInRootFile", 0, 0, 0, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, StopAsRoot, testing::ValuesIn(owner_cases),
                         kt::case_name);

// What the run directory's owner could put in front of root's stop instead
// of a plain file: a second name for a root-owned file, or a FIFO it feeds.
// Either could name any process; root signals none.
TEST(StopAsRoot, RefusesAFileThatIsNotPlain)
{
	KVOR_REQUIRE_ROOT();
	kt::make_dirs(kt::svcd_dir);
	store_daemon_name("svcd");
	for (const char *kind : {"hard link", "fifo"}) {
		SyslogCatcher log;
		kt::Orphan target;
		ASSERT_GT(target.pid(), 0);
		const std::string id = std::to_string(target.pid()) + "\n";
		int feeder = -1;
		if (std::string(kind) == "hard link") {
			kt::write_file("/var/run/svcd/root-file", id);
			ASSERT_EQ(link("/var/run/svcd/root-file", svcd_pid.c_str()), 0);
		} else {
			ASSERT_EQ(mkfifo(svcd_pid.c_str(), 0600), 0);
			feeder = open(svcd_pid.c_str(), O_RDWR | O_CLOEXEC);
			ASSERT_EQ(write(feeder, id.data(), id.size()), static_cast<ssize_t>(id.size()));
		}
		EXPECT_EQ(stop_running_daemon(), KVOR_ERR_KILL) << kind;
		EXPECT_TRUE(kt::alive(target.pid())) << kind;
		const std::vector<LogLine> want = {kt::kill_warning(EPERM)};
		EXPECT_EQ(log.wait_for(1), want) << kind;
		if (feeder >= 0)
			close(feeder);
		unlink(svcd_pid.c_str());
		unlink("/var/run/svcd/root-file");
	}
}

// Every stop opens the PID file and the recorded process's status file;
// neither stays open, whether the stop signals or refuses.
TEST(StopAsRoot, HundredStopsLeaveNoDescriptorOpen)
{
	KVOR_REQUIRE_ROOT();
	kt::Orphan target;
	ASSERT_GT(target.pid(), 0);
	kt::make_dirs(kt::svcd_dir);
	store_daemon_name("svcd");
	kt::write_file(svcd_pid, std::to_string(target.pid()) + "\n");
	ASSERT_EQ(chown(svcd_pid.c_str(), kt::svc_uid, kt::svc_gid), 0);
	// No syslog catcher: a hundred warnings would fill its queue.
	const int before = kt::open_fds();
	for (int i = 0; i < 100; ++i)
		ASSERT_EQ(stop_running_daemon(), KVOR_ERR_KILL);
	EXPECT_EQ(kt::open_fds(), before);
	EXPECT_TRUE(kt::alive(target.pid()));
}

} // namespace
