// SPDX-License-Identifier: MIT
// Root's stop against the layouts of a run directory: the ones services
// use are stopped, the ones whose files could name anyone are refused, and
// the attacks tried against them fail.
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "frame/frame.h"
#include "process/process.h"
#include "kvor_test.h"

namespace {

const std::string &D = kt::svcd_dir;
const std::string &P = kt::svcd_pid;
constexpr uid_t root = 0;
constexpr uid_t svc = kt::svc_uid;
constexpr uid_t other = kt::other_uid;

const std::vector<LogLine> refused = {kt::kill_warning(EPERM)};

// A sleeper with these real and effective ids; not the test's child.
std::unique_ptr<kt::Orphan> process_of(uid_t uid, gid_t gid)
{
	return std::make_unique<kt::Orphan>([=] { return kt::become(uid, uid, uid, gid, {gid}); });
}

// Stops svcd as the calling process; checks the outcome against stopped.
void expect_stop(pid_t target, bool stopped, SyslogCatcher &log)
{
	store_daemon_name("svcd");
	if (stopped) {
		EXPECT_EQ(stop_running_daemon(), 0);
		for (int i = 0; i < 5000 && kt::alive(target); ++i)
			usleep(1000);
		EXPECT_FALSE(kt::alive(target)) << "not stopped";
		EXPECT_FALSE(kt::exists(P));
		EXPECT_TRUE(log.drain().empty());
	} else {
		EXPECT_EQ(stop_running_daemon(), KVOR_ERR_KILL);
		EXPECT_TRUE(kt::alive(target)) << "killed";
		EXPECT_EQ(kt::read_file(P), std::to_string(target) + "\n");
		EXPECT_EQ(log.wait_for(1), refused);
	}
}

struct LayoutCase {
	const char *name;
	uid_t dir_owner;
	gid_t dir_group;
	mode_t dir_mode;
	uid_t file_owner;
	mode_t file_mode;
	uid_t proc_uid;
	gid_t proc_gid; // differs from proc_uid where a Uid/Gid mix-up would change the outcome
	bool stopped;
};
void PrintTo(const LayoutCase &c, std::ostream *os) { kt::print_case(c, os); }

class RootStopLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(RootStopLayout, StoppedOrRefused)
{
	KVOR_REQUIRE_ROOT();
	const LayoutCase &c = GetParam();
	SyslogCatcher log;
	kt::make_run_dir(c.dir_owner, c.dir_group, c.dir_mode);
	const auto target = process_of(c.proc_uid, c.proc_gid);
	ASSERT_GT(target->pid(), 0);
	ASSERT_TRUE(kt::write_pid_file(target->pid(), c.file_owner, c.file_mode));
	expect_stop(target->pid(), c.stopped, log);
}

const LayoutCase layouts[] = {
	// What services do.
	{"ServiceWritesInItsOwnDirectory", svc, svc, 0755, svc, 0644, svc, svc, true},
	{"RootDaemonInRootDirectory", root, root, 0755, root, 0644, root, root, true},
	{"RootWritesThenDropsToTheService", svc, svc, 0755, root, 0644, svc, svc, true},
	{"ServiceFileInRootDirectoryItsGroupMayWrite", root, svc, 0775, svc, 0644, svc, svc, true},
	{"RootFileInStickyDirectory", root, root, 01777, root, 0644, root, root, true},
	{"ServiceFileInServiceDirectoryOtherGroup", svc, svc, 0755, svc, 0644, svc, other, true},
	// A root-written file in a directory someone else may change may be a
	// replay: it speaks for the directory's owner only.
	{"RootDaemonInServiceDirectory", svc, svc, 0755, root, 0644, root, root, false},
	{"RootFileInRootDirectoryGroupMayWrite", root, svc, 0775, root, 0644, root, root, false},
	{"RootFileInRootDirectoryOthersMayWrite", root, root, 0757, root, 0644, root, root, false},
	// Files that speak for someone they cannot.
	{"ServiceFileNamingRoot", svc, svc, 0755, svc, 0644, root, root, false},
	{"ServiceFileNamingAnotherUser", svc, svc, 0755, svc, 0644, other, other, false},
	{"ServiceFileNamingAnotherUserInTheServiceGroup", svc, svc, 0755, svc, 0644, other, svc, false},
	{"ThirdUserFileInServiceDirectory", svc, svc, 0755, other, 0644, other, other, false},
	{"GroupWritableFile", svc, svc, 0755, svc, 0664, svc, svc, false},
	{"WorldWritableFileInRootDirectory", root, root, 0755, svc, 0666, svc, svc, false},
};

INSTANTIATE_TEST_SUITE_P(Layouts, RootStopLayout, testing::ValuesIn(layouts),
                         kt::case_name);

// The next fork in this PID namespace gets pid.
bool next_pid_is(pid_t pid)
{
	std::ofstream last("/proc/sys/kernel/ns_last_pid");
	last << pid - 1;
	last.close();
	return last.good();
}

// Until the sandbox's init has reaped it.
bool gone(pid_t pid)
{
	for (int i = 0; i < 5000; ++i) {
		if (kill(pid, 0) != 0 && errno == ESRCH)
			return true;
		usleep(1000);
	}
	return false;
}

struct ReplayCase {
	const char *name;
	bool drops_to_service; // writes its file as root, then runs as the service user
};
void PrintTo(const ReplayCase &c, std::ostream *os) { kt::print_case(c, os); }

class ReplayedRootFile : public testing::TestWithParam<ReplayCase> {};

// The directory's owner moves the daemon's root-written file aside before
// the daemon's normal exit, waits until a root process holds the id, and
// puts the file back.
TEST_P(ReplayedRootFile, RootBystanderSurvives)
{
	KVOR_REQUIRE_ROOT();
	const ReplayCase &c = GetParam();
	SyslogCatcher log;
	kt::make_run_dir(svc, svc, 0755);
	kt::let_every_user_log();
	std::fflush(nullptr);
	const pid_t daemon = fork();
	if (daemon == 0) {
		store_daemon_name("svcd");
		if (kvor_create_pid_file() != 0)
			_exit(1);
		if (c.drops_to_service && !kt::become(svc, svc, svc, svc, {svc}))
			_exit(2);
		// A normal exit once the file is gone: its removal finds nothing.
		while (kt::exists(P))
			usleep(1000);
		std::exit(0);
	}
	for (int i = 0; i < 5000 && kt::read_file(P) != std::to_string(daemon) + "\n"; ++i)
		usleep(1000);
	ASSERT_EQ(kt::read_file(P), std::to_string(daemon) + "\n");
	ASSERT_EQ(kt::run_child([] {
		return kt::become(svc, svc, svc, svc, {svc}) && rename(P.c_str(), (D + "/aside").c_str()) == 0 ? 0 : 1;
	}).exit_code(), 0);
	ASSERT_EQ(kt::exit_code(kt::reap(daemon)), 0);
	const std::vector<LogLine> removal = {
		{LOG_ERR, "Failed to remove PID-file " + P + ". " + kt::errno_text(ENOENT)}};
	EXPECT_EQ(log.wait_for(1), removal);
	if (!next_pid_is(daemon))
		GTEST_SKIP() << "cannot choose the next pid (ns_last_pid not writable)";
	const pid_t bystander = kt::spawn_sleeper();
	ASSERT_EQ(bystander, daemon) << "the id went elsewhere";
	ASSERT_EQ(kt::run_child([] {
		return kt::become(svc, svc, svc, svc, {svc}) && rename((D + "/aside").c_str(), P.c_str()) == 0 ? 0 : 1;
	}).exit_code(), 0);

	store_daemon_name("svcd");
	EXPECT_EQ(stop_running_daemon(), KVOR_ERR_KILL);
	EXPECT_TRUE(kt::alive(bystander)) << "root's stop killed the bystander";
	EXPECT_EQ(log.wait_for(2), (std::vector<LogLine>{removal[0], refused[0]}));
	kill(bystander, SIGKILL);
	kt::reap(bystander);
}

INSTANTIATE_TEST_SUITE_P(Attack, ReplayedRootFile,
                         testing::Values(ReplayCase{"DaemonStaysRoot", false},
                                         ReplayCase{"DaemonDropsToTheService", true}),
                         kt::case_name);

// Another user's mode-0666 file linked into the run directory, left with one
// link once its owner removes the original.
TEST(RootStopAttack, BorrowedFileOfAnotherUser)
{
	KVOR_REQUIRE_ROOT();
	SyslogCatcher log;
	kt::make_run_dir(svc, svc, 0755);
	const auto target = process_of(other, other);
	ASSERT_GT(target->pid(), 0);
	const std::string original = "/var/run/other.pid";
	kt::write_file(original, std::to_string(target->pid()) + "\n", 0666);
	ASSERT_EQ(chown(original.c_str(), other, other), 0);
	ASSERT_EQ(chmod(original.c_str(), 0666), 0);
	ASSERT_EQ(link(original.c_str(), P.c_str()), 0);
	ASSERT_EQ(unlink(original.c_str()), 0);
	expect_stop(target->pid(), false, log);
}

// Raises CAP_KILL in the effective set of a process that has left root.
bool keep_cap_kill(uid_t uid)
{
	if (prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0 || !kt::become(uid, uid, uid, uid, {uid}))
		return false;
	__user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
	data[0].effective = data[0].permitted = 1u << CAP_KILL;
	return syscall(SYS_capset, &header, data) == 0;
}

struct CapKillCase {
	const char *name;
	uid_t proc_uid;
	bool stopped;
};
void PrintTo(const CapKillCase &c, std::ostream *os) { kt::print_case(c, os); }

class CapKillStopper : public testing::TestWithParam<CapKillCase> {};

// A supervisor that is not root but may signal anyone judges the file as
// root does.
TEST_P(CapKillStopper, JudgesLikeRoot)
{
	KVOR_REQUIRE_ROOT();
	const CapKillCase &c = GetParam();
	SyslogCatcher log;
	kt::let_every_user_log();
	kt::make_run_dir(svc, svc, 0755);
	const auto target = process_of(c.proc_uid, c.proc_uid);
	ASSERT_GT(target->pid(), 0);
	ASSERT_TRUE(kt::write_pid_file(target->pid(), svc, 0644));
	const kt::Fields got = kt::run_child([](kt::Report &r) {
		if (!keep_cap_kill(other)) {
			r.add("setup", "failed");
			return;
		}
		store_daemon_name("svcd");
		r.add("result", stop_running_daemon());
	});
	const int want = c.stopped ? 0 : KVOR_ERR_KILL;
	EXPECT_EQ(got, (kt::Fields{{"exit", "0"}, {"result", std::to_string(want)}}));
	if (c.stopped) {
		EXPECT_TRUE(gone(target->pid()));
		// CAP_KILL overrides no file permission: the service's directory
		// is not the supervisor's to change.
		const std::vector<LogLine> removal = {
			{LOG_ERR, "Failed to remove PID-file " + P + ". " + kt::errno_text(EACCES)}};
		EXPECT_EQ(log.wait_for(1), removal);
	} else {
		EXPECT_TRUE(kt::alive(target->pid()));
		EXPECT_EQ(log.wait_for(1), refused);
		EXPECT_EQ(kt::read_file(P), std::to_string(target->pid()) + "\n");
	}
}

INSTANTIATE_TEST_SUITE_P(Attack, CapKillStopper,
                         testing::Values(CapKillCase{"RootProcessInServiceFile", root, false},
                                         CapKillCase{"ServiceProcessInServiceFile", svc, true}),
                         kt::case_name);

// A file system mounted over the run directory invents what lies there; a
// bind mount of the same file system is the directory itself.
struct MountCase {
	const char *name;
	const char *type; // "tmpfs", or "bind" onto itself
	bool stopped;
};
void PrintTo(const MountCase &c, std::ostream *os) { kt::print_case(c, os); }

class MountedRunDir : public testing::TestWithParam<MountCase> {};

TEST_P(MountedRunDir, OtherFileSystemRefused)
{
	KVOR_REQUIRE_ROOT();
	const MountCase &c = GetParam();
	SyslogCatcher log;
	kt::make_run_dir(root, root, 0755);
	const bool bind = std::string(c.type) == "bind";
	ASSERT_EQ(mount(bind ? D.c_str() : "none", D.c_str(), bind ? nullptr : "tmpfs", bind ? MS_BIND : 0,
	                nullptr),
	          0)
		<< std::strerror(errno);
	const auto target = process_of(root, root);
	ASSERT_GT(target->pid(), 0);
	ASSERT_TRUE(kt::write_pid_file(target->pid(), root, 0644));
	expect_stop(target->pid(), c.stopped, log);
	umount2(D.c_str(), MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(Attack, MountedRunDir,
                         testing::Values(MountCase{"TmpfsOverTheDirectory", "tmpfs", false},
                                         MountCase{"BindMountOntoItself", "bind", true}),
                         kt::case_name);

} // namespace
