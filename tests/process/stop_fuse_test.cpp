// SPDX-License-Identifier: MIT
// Root's stop against a FUSE file system of the tests' own, mounted on the
// PID file or over the run directory, whose server forges owners or never
// answers: the stop refuses, signals no one and waits on nothing, under the
// older kernels' answers too.
#include <cstring>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "denials.h"
#include "frame/frame.h"
#include "fuse_server.h"
#include "kernel_profile.h"
#include "process/process.h"
#include "kvor_test.h"

namespace {

const std::string &D = kt::svcd_dir;
const std::string &P = kt::svcd_pid;
constexpr uid_t root = 0;
constexpr uid_t svc = kt::svc_uid;
constexpr uid_t other = kt::other_uid;

const std::vector<LogLine> refused = {kt::kill_warning(EPERM)};

struct FuseCase {
	const char *name;
	bool on_file; // mounted on the PID file, else over the run directory
	uid_t dir_owner;
	gid_t dir_group;
	mode_t dir_mode;
	uid_t claimed; // the owner the server claims, and the user of the process its file names
	bool withhold_attributes;
	bool withhold_opens;
	bool default_permissions;
};
void PrintTo(const FuseCase &c, std::ostream *os) { kt::print_case(c, os); }

// The kernel as it is (openat2), then as Linux 5.4 answers (the O_PATH
// descriptor judged by statx) and 4.9 (by fstat, statx missing).
const char *const profiles[] = {"", "5.4", "4.9"};

// 0 where profile can be put in force here, else its negative errno (qemu-user
// refuses the filter).
int profile_result(const char *profile)
{
	return *profile == '\0' ? 0 : kt::try_kernel_profile(profile);
}

// Whether the case runs under profile: false, with the reason printed, where
// the profile cannot be had here; a profile refused on a real kernel fails.
bool profile_usable(const char *profile)
{
	const int rc = profile_result(profile);
	if (rc == 0)
		return true;
	EXPECT_TRUE(kt::seccomp_refused(rc)) << "kernel profile " << profile << " not applied: " << std::strerror(-rc);
	std::printf("left out under profile '%s': seccomp filters refused here\n", profile);
	return false;
}

// The stop as root in a bounded child under profile: 0 when it refused.
kt::Ending stop_under(const char *profile)
{
	return kt::run_child(
		[profile] {
			if (*profile != '\0' && kt::apply_kernel_profile(profile) != 0)
				return 3;
			store_daemon_name("svcd");
			const int result = stop_running_daemon();
			return result == KVOR_ERR_KILL ? 0 : result == 0 ? 1 : 2;
		},
		10000);
}

class FuseStop : public testing::TestWithParam<FuseCase> {};

TEST_P(FuseStop, RefusesWithoutSignallingOrWaiting)
{
	KVOR_REQUIRE_ROOT();
	const FuseCase &c = GetParam();
	int runs = 0;
	for (const char *profile : profiles) {
		SyslogCatcher log;
		SCOPED_TRACE(std::string("kernel profile ") + (*profile != '\0' ? profile : "none"));
		if (!profile_usable(profile))
			continue;
		// The whole run may answer as an older kernel already.
		const bool statx_there = kt::kernel_has_statx() && std::string(profile) != "4.9";
		if (c.withhold_attributes && !statx_there) {
			// Where statx is missing the fallback's fstat asks the server
			// for attributes: a server that never answers holds it there.
			std::printf("left out under profile '%s': without statx, fstat waits on the server\n", profile);
			continue;
		}
		++runs;
		kt::make_run_dir(c.dir_owner, c.dir_group, c.dir_mode);
		kt::Orphan target([&c] { return kt::become(c.claimed, c.claimed, c.claimed, c.claimed, {c.claimed}); });
		ASSERT_GT(target.pid(), 0);
		if (c.on_file) {
			// What the service really wrote, under the mount.
			kt::write_file(P, "1\n");
			ASSERT_EQ(chown(P.c_str(), c.dir_owner, c.dir_owner), 0);
		}
		kt::FuseFiles files;
		files.is_file = c.on_file;
		files.owner = c.claimed;
		files.group = c.claimed;
		files.contents = std::to_string(target.pid()) + "\n";
		files.default_permissions = c.default_permissions;
		files.withhold_attributes = c.withhold_attributes;
		files.withhold_lookups = c.withhold_attributes;
		files.withhold_opens = c.withhold_opens;
		kt::FuseMount fuse(c.on_file ? P : D, files);
		if (!fuse.unavailable().empty())
			GTEST_SKIP() << fuse.unavailable();

		const kt::Ending ending = stop_under(profile);
		EXPECT_FALSE(ending.hung) << "root's stop waited on the FUSE server";
		EXPECT_EQ(ending.code, 0) << "not refused: " << ending.what();
		EXPECT_TRUE(kt::alive(target.pid())) << "root's stop killed the process the server named";
		EXPECT_EQ(fuse.opens_or_reads(), 0) << "the stop opened what is mounted";
		if (statx_there) {
			EXPECT_EQ(fuse.requests(), 0) << "the stop asked the server";
		}
		if (!ending.hung) {
			EXPECT_EQ(log.wait_for(1), refused);
		}
		fuse.abort();
		unlink(P.c_str());
	}
	if (runs == 0)
		GTEST_SKIP() << "needs statx (Linux 4.11): without it, fstat waits on a server that never answers";
}

const FuseCase fuse_cases[] = {
	// The service user's mount on its own file claims another owner.
	{"FileForgingAnotherUserInGroupWritableRootDirectory", true, root, kt::svc_gid, 0775, other, false, false,
	 false},
	{"FileForgingRootInStickyGroupDirectory", true, root, kt::svc_gid, 01775, root, false, false, false},
	{"FileWhoseOpenIsNeverAnswered", true, svc, kt::svc_gid, 0755, svc, false, true, false},
	{"FileThatNeverAnswers", true, svc, kt::svc_gid, 0755, svc, true, true, false},
	// Over the run directory, where a permission check would ask the server.
	{"RunDirectoryThatNeverAnswers", false, root, root, 0755, root, true, true, true},
	{"RunDirectoryWhoseOpensAreNeverAnswered", false, root, root, 0755, root, false, true, true},
};

INSTANTIATE_TEST_SUITE_P(Attack, FuseStop, testing::ValuesIn(fuse_cases), kt::case_name);

// A bind mount on the PID file itself, of a root-written file naming a root
// process: only root can make one, and no service's layout does, so it is
// refused like any other mount on the file.
struct BindCase {
	const char *name;
	const char *source_dir; // where the bound file lies: /tmp is another tmpfs
};
void PrintTo(const BindCase &c, std::ostream *os) { kt::print_case(c, os); }

class BindMountedFile : public testing::TestWithParam<BindCase> {};

TEST_P(BindMountedFile, Refused)
{
	KVOR_REQUIRE_ROOT();
	const BindCase &c = GetParam();
	const std::string source = std::string(c.source_dir) + "/bound.pid";
	const bool same_device = std::string(c.source_dir) == "/var/run";
	int runs = 0;
	for (const char *profile : profiles) {
		SCOPED_TRACE(std::string("kernel profile ") + (*profile != '\0' ? profile : "none"));
		if (!profile_usable(profile))
			continue;
		if (same_device && (!kt::kernel_has_statx() || std::string(profile) == "4.9")) {
			// Without openat2 and statx's mount-root attribute only the
			// device tells, and a bind mount of the same file system has
			// the directory's.
			std::printf("left out under profile '%s': fstat shows no mount root\n", profile);
			continue;
		}
		++runs;
		SyslogCatcher log;
		kt::make_run_dir(root, root, 0755);
		kt::Orphan target;
		ASSERT_GT(target.pid(), 0);
		kt::write_file(P, "1\n");
		kt::write_file(source, std::to_string(target.pid()) + "\n");
		ASSERT_EQ(mount(source.c_str(), P.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
		const kt::Ending ending = stop_under(profile);
		EXPECT_EQ(ending.code, 0) << "not refused: " << ending.what();
		EXPECT_TRUE(kt::alive(target.pid())) << "root's stop killed the process the bound file names";
		EXPECT_EQ(log.wait_for(1), refused);
		umount2(P.c_str(), MNT_DETACH);
		unlink(P.c_str());
		unlink(source.c_str());
	}
	if (runs == 0)
		GTEST_SKIP() << "needs statx's mount-root attribute (Linux 5.8) or openat2 (5.6)";
}

INSTANTIATE_TEST_SUITE_P(Attack, BindMountedFile,
                         testing::Values(BindCase{"FromAnotherFileSystem", "/tmp"},
                                         BindCase{"FromTheSameFileSystem", "/var/run"}),
                         kt::case_name);

} // namespace
