// SPDX-License-Identifier: MIT
#include <chrono>
#include <csignal>
#include <string>
#include <sys/file.h>
#include <syslog.h>

#include "pidfile_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// EWOULDBLOCK is what a non-blocking flock() reports while someone else holds the lock. The tests
// compare the whole log with this one line, so a message logged on every retry would fail them.
const LogLine lock_busy{LOG_ERR, "Failed call to flock(). " + kt::errno_text(EWOULDBLOCK)};

struct BadDescriptorCase {
	const char *name;
	int fd;
	int operation;
};
void PrintTo(const BadDescriptorCase &c, std::ostream *os) { kt::print_case(c, os); }

class FlockRetryOnABadDescriptor : public testing::TestWithParam<BadDescriptorCase> {};

TEST_P(FlockRetryOnABadDescriptor, LogsAndKeepsEBADF)
{
	const BadDescriptorCase &c = GetParam();
	SyslogCatcher log;
	// Presetting errno to another value makes the EBADF check below prove that the call itself set
	// it.
	errno = kt::caller_errno;
	EXPECT_EQ(flock_retry(c.fd, c.operation), -1);
	EXPECT_EQ(errno, EBADF);
	const std::vector<LogLine> want = {{LOG_ERR, "Failed call to flock(). " + kt::errno_text(EBADF)}};
	EXPECT_EQ(log.wait_for(1), want);
}

INSTANTIATE_TEST_SUITE_P(PidFileLock, FlockRetryOnABadDescriptor,
                         testing::Values(BadDescriptorCase{"UnlockMinusOne", -1, LOCK_UN},
                                         BadDescriptorCase{"UnlockClosedNumber", 999, LOCK_UN},
                                         BadDescriptorCase{"LockMinusOne", -1, LOCK_EX}),
                         kt::case_name);

TEST(PidFileLock, FlockRetrySucceedsSilentlyAndKeepsErrno)
{
	SyslogCatcher log;
	kt::write_file("/tmp/lockable", "");
	const int fd = open("/tmp/lockable", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	// The order matters: locking first gives LOCK_UN a held lock to release. Resetting errno in
	// each pass keeps a change made by one operation from showing up in the other's check.
	for (int operation : {LOCK_EX, LOCK_UN}) {
		errno = kt::caller_errno;
		EXPECT_EQ(flock_retry(fd, operation), 0) << "operation " << operation;
		EXPECT_EQ(errno, kt::caller_errno) << "operation " << operation;
	}
	close(fd);
	EXPECT_TRUE(log.drain().empty());
}

// Any local user can open the world-readable file and lock it. The reader
// gives up waiting after about a second, says why, and reads anyway.
TEST(PidFileLock, ReaderAnswersWhileAnotherProcessHoldsTheLock)
{
	// The id must belong to a live process, because the reader probes ids above 1 and would answer
	// -1 for one that has gone.
	const pid_t live = kt::spawn_sleeper();
	kt::make_dirs(kt::svcd_dir);
	kt::write_file(kt::svcd_pid, std::to_string(live) + "\n");
	store_daemon_name("svcd");
	SyslogCatcher log;
	// With no hold time the lock lasts until holder is destroyed at the end of the test, so it
	// outlives the whole read.
	pt::LockHolder holder(kt::svcd_pid);
	ASSERT_TRUE(holder.locked());

	const auto start = Clock::now();
	// The read runs in a child limited to 10 seconds, so a reader stuck on the lock yields {-2,
	// -2} instead of stalling the suite.
	const pt::Answer got = pt::answer_of(read_running_pid);
	const double waited = kt::seconds_since(start);
	EXPECT_EQ(got, (pt::Answer{live, kt::caller_errno}));
	EXPECT_GE(waited, 0.9) << "gave up on the lock without waiting";
	EXPECT_LT(waited, 8.0);
	EXPECT_EQ(log.wait_for(1), std::vector<LogLine>{lock_busy});
	kill(live, SIGKILL);
	kt::reap(live);
}

// A lock released within the wait is taken: no failure is logged.
TEST(PidFileLock, ReaderWaitsForAShortLock)
{
	const pid_t live = kt::spawn_sleeper();
	kt::make_dirs(kt::svcd_dir);
	kt::write_file(kt::svcd_pid, std::to_string(live) + "\n");
	store_daemon_name("svcd");
	SyslogCatcher log;
	// The constructor returns only once its child has reported the lock, so the 200 ms hold is
	// already running when the read starts.
	pt::LockHolder holder(kt::svcd_pid, 200);
	ASSERT_TRUE(holder.locked());

	EXPECT_EQ(pt::answer_of(read_running_pid), (pt::Answer{live, kt::caller_errno}));
	// The reader gives the same answer after giving up, so only the empty log shows that it got
	// the lock.
	EXPECT_TRUE(log.drain().empty());
	kill(live, SIGKILL);
	kt::reap(live);
}

// The writer is bounded the same way and still writes its id.
TEST(PidFileLock, CreationSucceedsWhileAnotherProcessHoldsTheLock)
{
	kt::make_dirs(kt::svcd_dir);
	kt::write_file(kt::svcd_pid, "1\n");
	store_daemon_name("svcd");
	SyslogCatcher log;
	pt::LockHolder holder(kt::svcd_pid);
	ASSERT_TRUE(holder.locked());

	kt::Pipe report;
	const auto start = Clock::now();
	const kt::Ending ending = kt::run_child([&] {
		report.close_read();
		// The id is sent before the creation, so the parent has it for the comparison below even
		// if the creation fails.
		report.send(std::to_string(getpid()));
		errno = kt::caller_errno;
		const int result = kvor_create_pid_file();
		return result == 0 && errno == kt::caller_errno ? 0 : 1; // ends with _exit: the file stays
	});
	const std::string writer = report.receive_all(1000);
	EXPECT_EQ(ending.what(), "") << "result 0 and errno kept";
	EXPECT_LT(kt::seconds_since(start), 8.0);
	// The file started as "1\n", so finding the child's id shows that the old contents were
	// replaced despite the held lock.
	EXPECT_EQ(kt::read_file(kt::svcd_pid), writer + "\n");
	EXPECT_EQ(log.wait_for(1), std::vector<LogLine>{lock_busy});
}

} // namespace
