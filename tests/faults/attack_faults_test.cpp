// SPDX-License-Identifier: MIT
// Attacks on a root start or stop by whoever owns the run directory, staged
// at the worst moment: the interposer holds the library at a chosen call
// while the attacker acts, so each race goes the attacker's way every time.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "fault_test.h"
#include "fuse_server.h"
#include "denials.h"
#include "kernel_profile.h"
#include "kvor.h"

namespace {

using ft::E;

const std::string &D = kt::svcd_dir;
const std::string P = D + "/svcd.pid";
constexpr uid_t service_uid = kt::svc_uid;

// Runs body in a child as the service user; returns its exit code.
int as_service_user(const std::function<int()> &body)
{
	return kt::run_child([&] {
		if (setgid(service_uid) != 0 || setuid(service_uid) != 0)
			return 90;
		return body();
	}).exit_code();
}

struct SwapCase {
	const char *name;
	uid_t service_file_owner; // who wrote the service's own PID file
};
void PrintTo(const SwapCase &c, std::ostream *os) { kt::print_case(c, os); }

class StopSwap : public ft::Faults, public testing::WithParamInterface<SwapCase> {};

// The attacker moves the service's file aside, plants one of its own naming
// a root process, and puts the service's file back once root's stop has
// opened the planted one. The stop must judge the file it read the id from.
TEST_P(StopSwap, RootStopJudgesTheFileItRead)
{
	KVOR_REQUIRE_ROOT();
	const SwapCase &c = GetParam();
	kt::make_dirs(D);
	ASSERT_EQ(chown(D.c_str(), service_uid, service_uid), 0);
	use_name("svcd");
	const pid_t service = kt::spawn_sleeper(kt::Reaper::init);
	const pid_t victim = kt::spawn_sleeper(kt::Reaper::init);
	kt::write_file(P, std::to_string(service) + "\n");
	ASSERT_EQ(chown(P.c_str(), c.service_file_owner, c.service_file_owner), 0);
	ASSERT_EQ(as_service_user([&] {
		if (rename(P.c_str(), (D + "/aside").c_str()) != 0)
			return 1;
		kt::write_file(P, std::to_string(victim) + "\n");
		return 0;
	}), 0);

	ft::Hold hold;
	const pid_t stopper = ft::start_armed(
		{ft::hold("flock", hold.held_end())},
		[] { return kvor_daemon(nullptr, nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, nullptr); },
		KVOR_ERR_KILL);
	ASSERT_TRUE(hold.reached()) << "the stop never reached its lock";
	EXPECT_EQ(as_service_user([&] { return rename((D + "/aside").c_str(), P.c_str()) == 0 ? 0 : 1; }), 0);
	hold.release();

	EXPECT_EQ(kt::exit_code(kt::reap(stopper)), 0) << "the stop's result was not -984";
	EXPECT_TRUE(kt::alive(victim)) << "root's stop killed the planted process";
	EXPECT_TRUE(kt::alive(service));
	const std::vector<LogLine> want = {{LOG_WARNING, "Failed to kill daemon: " + E(EPERM)}};
	EXPECT_EQ(new_lines(1), want);
	EXPECT_EQ(kt::read_file(P), std::to_string(service) + "\n");
	kill(victim, SIGKILL);
	kill(service, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Attack, StopSwap,
                         testing::Values(SwapCase{"FileWrittenByRoot", 0},
                                         SwapCase{"FileWrittenByTheService", service_uid}),
                         kt::case_name);

// A file system mounted on the PID file while root's stop is held: after
// the read, before the kill lets the removal run; or, where openat2 is
// missing, after the O_PATH descriptor was judged and before the file is
// opened through it. Neither the read nor the removal enters the mount: the
// read reaches the judged inode beneath it, the removal refuses it.
struct LateMountCase {
	const char *name;
	const char *held_at; // what the stop has done when the mount comes
	std::function<std::vector<ft::Arm>(int held_end)> arms;
};
void PrintTo(const LateMountCase &c, std::ostream *os) { kt::print_case(c, os); }

class LateMount : public ft::Faults, public testing::WithParamInterface<LateMountCase> {};

TEST_P(LateMount, NeverEntered)
{
	KVOR_REQUIRE_ROOT();
	const LateMountCase &c = GetParam();
	const pid_t recorded = record_live_instance();
	ft::Hold hold;
	const pid_t stopper = ft::start_armed(
		c.arms(hold.held_end()),
		[] { return kvor_daemon(nullptr, nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, nullptr); }, 0);
	ASSERT_TRUE(hold.reached()) << "the stop never reached " << c.held_at;
	kt::FuseFiles files;
	files.contents = std::to_string(recorded) + "\n";
	files.withhold_opens = true; // attributes are answered: fstat, where statx is missing, asks
	auto fuse = std::make_unique<kt::FuseMount>(P, files);
	hold.release();
	const int status = kt::reap(stopper, 10000);
	EXPECT_NE(status, -1) << "root's stop waited in the mount";
	fuse->abort();
	if (status == -1)
		kt::reap(stopper);
	if (!fuse->unavailable().empty())
		GTEST_SKIP() << fuse->unavailable();
	EXPECT_EQ(kt::exit_code(status), 0) << "the stop's result was not 0";
	EXPECT_EQ(fuse->opens_or_reads(), 0) << "the stop opened what is mounted";
	fuse.reset(); // unmounted: the file beneath shows again
	for (int i = 0; i < 5000 && kt::alive(recorded); ++i)
		usleep(1000);
	EXPECT_FALSE(kt::alive(recorded));
	const std::vector<LogLine> want = {{LOG_ERR, "Failed to remove PID-file " + P + ". " + E(EXDEV)}};
	EXPECT_EQ(new_lines(1), want);
	EXPECT_TRUE(kt::exists(P)) << "the file under the mount went";
}

INSTANTIATE_TEST_SUITE_P(
	Attack, LateMount,
	testing::Values(
		// Held at the signal: the recorded process dies only once the trap is set.
		LateMountCase{"AfterTheRead", "its signal",
	                  [](int fd) {
		                  return std::vector<ft::Arm>{kt::kernel_has_pidfds() ? ft::hold("pidfd_send_signal", fd)
		                                                                      : ft::hold("kill", fd, 2)};
	                  }},
		// statx 1 and 2 judge the directory against /var/run, 3 and 4 the
		// file's O_PATH descriptor against the directory.
		LateMountCase{"AfterTheFileWasJudgedWithoutOpenat2", "the file's statx",
	                  [](int fd) {
		                  return std::vector<ft::Arm>{ft::fail("openat2", ENOSYS, 1, -1), ft::hold("statx", fd, 4)};
	                  }}),
	kt::case_name);

// The file removed while root's stop is held at its signal: the removal
// opens nothing, so it unlinks nothing (a successor's file could be at the
// name by the time of an unlink), and says why.
class StopRemoval : public ft::Faults {};

TEST_F(StopRemoval, OpeningNothingUnlinksNothing)
{
	KVOR_REQUIRE_ROOT();
	record_live_instance();
	ft::Hold hold;
	const ft::Arm at_signal = kt::kernel_has_pidfds() ? ft::hold("pidfd_send_signal", hold.held_end())
	                                                  : ft::hold("kill", hold.held_end(), 2);
	const pid_t stopper = ft::start_armed(
		{at_signal},
		[] {
			const int result = kvor_daemon(nullptr, nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, nullptr);
			return result == 0 && kvf_calls("unlinkat") == 0 && kvf_calls("unlink") == 0 ? 0 : 1;
		},
		0);
	ASSERT_TRUE(hold.reached()) << "the stop never reached its signal";
	ASSERT_EQ(unlink(P.c_str()), 0);
	hold.release();
	EXPECT_EQ(kt::exit_code(kt::reap(stopper)), 0) << "the stop failed, or its removal unlinked";
	const std::vector<LogLine> want = {{LOG_ERR, "Failed to remove PID-file " + P + ". " + E(ENOENT)}};
	EXPECT_EQ(new_lines(1), want);
}

// The id is written under the lock: a writer held just before its unlock
// has written its whole line, and no one else can take the lock meanwhile.
class WriteLock : public ft::Faults {};

TEST_F(WriteLock, CoversTheWholeWrite)
{
	kt::make_dirs(D);
	use_name("svcd");
	kt::write_file(P, "123456789\n");
	ft::Hold hold;
	const pid_t writer =
		ft::start_armed({ft::hold("flock", hold.held_end(), 2)}, [] { return kvor_create_pid_file(); }, 0);
	ASSERT_TRUE(hold.reached()) << "the writer never reached its unlock";
	EXPECT_EQ(kt::read_file(P), std::to_string(writer) + "\n");
	const int fd = open(P.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1) << "the lock was free while the writer held it";
	EXPECT_EQ(errno, EWOULDBLOCK);
	hold.release();
	EXPECT_EQ(kt::exit_code(kt::reap(writer)), 0);
	EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
	close(fd);
}

// Every descriptor the library opens is close-on-exec and above the standard
// streams, seen from outside while the library holds it open.
struct OpenCase {
	const char *name;
	const char *held_at; // the call after the open
	int nth;
	bool root_stop; // the stop of a user-owned file, which reads /proc/PID/status
	std::function<int()> call;
	std::string target; // what the descriptor leads to, a bare name for /proc/PID/NAME
	bool stdio_closed = false; // the caller starts with 0, 1 and 2 closed
	const char *kernel = nullptr; // a kernel profile the caller runs under
};
void PrintTo(const OpenCase &c, std::ostream *os) { kt::print_case(c, os); }

class HeldOpen : public ft::Faults, public testing::WithParamInterface<OpenCase> {};

TEST_P(HeldOpen, CloseOnExecAndAboveTheStandardStreams)
{
	const OpenCase &c = GetParam();
	if (c.root_stop) {
		KVOR_REQUIRE_ROOT();
	}
	if (c.kernel != nullptr)
		KVOR_REQUIRE_DENIAL(kt::try_kernel_profile(c.kernel), "every call after Linux " + std::string(c.kernel));
	const pid_t recorded = record_live_instance();
	if (c.root_stop) {
		ASSERT_EQ(chown(P.c_str(), service_uid, service_uid), 0);
	}

	// Without pidfds the read's probe reads /proc/PID/stat before the stop
	// reads the status file.
	const int nth = c.nth + (c.root_stop && !kt::kernel_has_pidfds() ? 1 : 0);
	ft::Hold hold;
	std::fflush(nullptr);
	const pid_t child = fork();
	if (child == 0) {
		if (c.kernel != nullptr && kt::apply_kernel_profile(c.kernel) != 0)
			_exit(1);
		ft::arm({ft::hold(c.held_at, hold.held_end(), nth)});
		if (c.stdio_closed) {
			close(STDIN_FILENO);
			close(STDOUT_FILENO);
			close(STDERR_FILENO);
		}
		c.call();
		_exit(0);
	}
	ASSERT_TRUE(hold.reached()) << "never reached " << c.held_at;
	char real[PATH_MAX];
	const std::string target = c.target[0] != '/' ? "/proc/" + std::to_string(recorded) + "/" + c.target
	                                              : realpath(c.target.c_str(), real);
	const auto fds = ft::descriptors_to(child, target);
	hold.release();
	kt::reap(child);
	kill(recorded, SIGKILL);
	ASSERT_EQ(fds.size(), 1u) << "descriptors open on " << target;
	EXPECT_GT(fds[0].first, 2);
	EXPECT_NE(fds[0].second & O_CLOEXEC, 0) << "flags " << std::oct << fds[0].second;
}

std::vector<OpenCase> open_cases()
{
	auto create = [] { return kvor_create_pid_file(); };
	auto refuse = [] {
		return kvor_daemon(nullptr, nullptr, nullptr, nullptr, KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH,
		                   nullptr);
	};
	auto stop = [] { return kvor_daemon(nullptr, nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, nullptr); };
	auto create_and_exit = []() -> int {
		kvor_create_pid_file();
		std::exit(0);
	};
	return {
		{"Creation", "flock", 1, false, create, P},
		{"RunningCheck", "flock", 1, false, refuse, P},
		{"RemovalAtExit", "flock", 3, false, create_and_exit, P},
		// The id is read in one go; the next read is the status file's,
		// which a kernel that tells the owner through the pidfd never reads.
		{"RootStopStatusFile", "read", 2, true, stop, "status", false, "6.12"},
		// The lowest free descriptors are 0-2 here: a file there would be
		// the caller's stdout or stderr while it is open.
		{"CreationWithStdioClosed", "flock", 1, false, create, P, true},
		{"RunningCheckWithStdioClosed", "flock", 1, false, refuse, P, true},
		{"RemovalAtExitWithStdioClosed", "flock", 3, false, create_and_exit, P, true},
	};
}

INSTANTIATE_TEST_SUITE_P(Attack, HeldOpen, testing::ValuesIn(open_cases()),
                         kt::case_name);

} // namespace

namespace {

const std::string cant = "Cant create pid file " + P + ". ";
const std::string could = "Could not create PID file " + P + ": ";

// An old instance ends while a successor that opened the file before the
// unlink waits for the lock. The old one must hold the lock through its
// unlink, and the successor, once it has the lock, must see that its file
// is gone and create another: a write into the unlinked file would leave
// the new daemon unrecorded.
class Handover : public ft::Faults {
protected:
	// A creator whose removal at exit is held at its lock: the creation locks
	// and unlocks, the removal's lock is the third call.
	void exit_held_at_its_removal_lock(ft::Hold &hold, pid_t *creator)
	{
		kt::make_dirs(D);
		use_name("svcd");
		*creator = ft::start_armed({ft::hold("flock", hold.held_end(), 3)}, [] {
			kvor_create_pid_file();
			std::exit(0);
			return 0;
		}, 0);
		ASSERT_TRUE(hold.reached()) << "the removal never reached its lock";
	}
};

TEST_F(Handover, SuccessorOpenedBeforeTheUnlinkKeepsAFile)
{
	kt::make_dirs(D);
	use_name("svcd");
	// A hold of the test's own, by hand, keeps the old instance from exiting:
	// a pipe's end would be inherited by the successor.
	ft::Hold created, at_unlink, opened, waiting;
	std::fflush(nullptr);
	const pid_t old = fork();
	if (old == 0) {
		ft::arm({ft::hold("unlink", at_unlink.held_end())});
		char byte = kvor_create_pid_file() == 0 ? 'h' : 'f';
		if (write(created.held_end(), &byte, 1) != 1 || read(created.held_end(), &byte, 1) != 1)
			_exit(1);
		std::exit(0);
	}
	ASSERT_TRUE(created.reached()) << "the old instance never created its file";
	ASSERT_EQ(kt::read_file(P), std::to_string(old) + "\n");

	const pid_t successor = ft::start_armed(
		{ft::hold("flock", opened.held_end()), ft::hold("nanosleep", waiting.held_end())},
		[] { return kvor_create_pid_file(); }, 0);
	ASSERT_TRUE(opened.reached()) << "the successor never opened the file";
	created.release();
	ASSERT_TRUE(at_unlink.reached()) << "the old instance never reached its unlink";
	opened.release();
	const bool waited = waiting.reached();
	EXPECT_TRUE(waited) << "the successor took the lock while the old instance was unlinking";
	at_unlink.release();
	EXPECT_EQ(kt::exit_code(kt::reap(old)), 0);
	if (waited)
		waiting.release();
	EXPECT_EQ(kt::exit_code(kt::reap(successor)), 0) << "the successor's creation failed";
	ASSERT_TRUE(kt::exists(P)) << "no PID file left for the successor";
	EXPECT_EQ(kt::read_file(P), std::to_string(successor) + "\n");
}

// Each file the creation opens is unlinked before it has the lock: after
// three opens it gives up rather than chase the path for good.
TEST_F(Handover, PathThatNeverSettlesIsRefusedWithEAGAIN)
{
	kt::make_dirs(D);
	use_name("svcd");
	ft::Hold hold;
	const pid_t creator = ft::start_armed(
		{ft::hold("flock", hold.held_end(), 1), ft::hold("flock", hold.held_end(), 2),
		 ft::hold("flock", hold.held_end(), 3)},
		[] { return kvor_create_pid_file() == KVOR_ERR_PID_CREATE && errno == EAGAIN ? 1 : 0; }, 1);
	for (int open = 1; open <= 3; ++open) {
		ASSERT_TRUE(hold.reached()) << "open " << open << " never reached its lock";
		EXPECT_EQ(unlink(P.c_str()), 0);
		hold.release();
	}
	EXPECT_EQ(kt::exit_code(kt::reap(creator)), 0) << "not -992 with EAGAIN";
	const std::vector<LogLine> want = {{LOG_ERR, cant + E(EAGAIN)}, {LOG_ERR, could + E(EAGAIN)}};
	EXPECT_EQ(new_lines(2), want);
	EXPECT_FALSE(kt::exists(P));
}

// A second link made while the creation waits for its lock: refused as a
// link found at the open is, and the other file keeps what it held.
TEST_F(Handover, LinkMadeWhileWaitingForTheLockIsRefused)
{
	kt::make_dirs(D);
	use_name("svcd");
	const std::string other = D + "/other";
	kt::write_file(P, "another file's line\n");
	ft::Hold hold;
	const pid_t creator = ft::start_armed(
		{ft::hold("flock", hold.held_end())},
		[] { return kvor_create_pid_file() == KVOR_ERR_PID_CREATE && errno == EMLINK ? 1 : 0; }, 1);
	ASSERT_TRUE(hold.reached());
	ASSERT_EQ(link(P.c_str(), other.c_str()), 0);
	hold.release();
	EXPECT_EQ(kt::exit_code(kt::reap(creator)), 0) << "not -992 with EMLINK";
	const std::vector<LogLine> want = {{LOG_ERR, cant + E(EMLINK)}, {LOG_ERR, could + E(EMLINK)}};
	EXPECT_EQ(new_lines(2), want);
	EXPECT_EQ(kt::read_file(other), "another file's line\n");
}

// The removal at exit reads its own id from the file it opened, but the
// path names another file by the time it has the lock: that one stays.
TEST_F(Handover, RemovalAtExitSparesAFilePutInPlaceMeanwhile)
{
	ft::Hold hold;
	pid_t creator = -1;
	ASSERT_NO_FATAL_FAILURE(exit_held_at_its_removal_lock(hold, &creator));
	kt::write_file(P + ".new", "");
	ASSERT_EQ(rename((P + ".new").c_str(), P.c_str()), 0);
	hold.release();
	EXPECT_EQ(kt::exit_code(kt::reap(creator)), 0);
	EXPECT_TRUE(kt::exists(P)) << "the removal took the file now at the path";
}

// The removal's own file renamed aside instead: it keeps its link, and only
// its inode tells it from the file put at the path meanwhile.
TEST_F(Handover, RemovalAtExitSparesAFileWhenItsOwnWasRenamedAside)
{
	ft::Hold hold;
	pid_t creator = -1;
	ASSERT_NO_FATAL_FAILURE(exit_held_at_its_removal_lock(hold, &creator));
	const std::string aside = P + ".aside";
	ASSERT_EQ(rename(P.c_str(), aside.c_str()), 0);
	kt::write_file(P, "");
	hold.release();
	EXPECT_EQ(kt::exit_code(kt::reap(creator)), 0);
	EXPECT_TRUE(kt::exists(P)) << "the removal took the file now at the path";
	EXPECT_EQ(kt::read_file(aside), std::to_string(creator) + "\n");
	unlink(aside.c_str());
}

// A host that logs to stderr as well (LOG_PERROR) and started with 0-2
// closed: a PID file on descriptor 2 would take the unlock failure's line.
TEST_F(Handover, HostLoggingToClosedStderrKeepsTheFileClean)
{
	kt::make_dirs(D);
	use_name("svcd");
	const pid_t creator = ft::start_armed({ft::fail("flock", ENOLCK, 2)}, [] {
		openlog("host", LOG_PERROR, LOG_DAEMON);
		close(STDIN_FILENO);
		close(STDOUT_FILENO);
		close(STDERR_FILENO);
		return kvor_create_pid_file();
	}, 0);
	EXPECT_EQ(kt::exit_code(kt::reap(creator)), 0);
	EXPECT_EQ(kt::read_file(P), std::to_string(creator) + "\n");
	const std::vector<LogLine> want = {{LOG_ERR, "Failed call to flock(). " + E(ENOLCK)}};
	EXPECT_EQ(new_lines(1), want);
}

} // namespace
