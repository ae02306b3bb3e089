// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/file.h>
#include <syslog.h>
#include <vector>

#include "pidfile/file.h"
#include "kvor_test.h"

namespace {

// Failing operations that log: /var/run/svcd does not exist, so creating
// and removing both fail, and so does a lock on a bad descriptor. Each one's
// errno is the same whether quiet or not.
void fail_everything()
{
	errno = 0;
	EXPECT_EQ(kvor_create_pid_file(), KVOR_ERR_PID_CREATE);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(flock_retry(-1, LOCK_UN), -1);
	EXPECT_EQ(errno, EBADF);
	remove_pid_file_if(getpid());
	EXPECT_EQ(errno, ENOENT);
}

std::vector<LogLine> failure_lines()
{
	const std::string &path = kt::svcd_pid;
	const std::string enoent = std::strerror(ENOENT);
	return {
		{LOG_ERR, "Cant create pid file " + path + ". " + enoent},
		{LOG_ERR, "Could not create PID file " + path + ": " + enoent},
		{LOG_ERR, std::string("Failed call to flock(). ") + std::strerror(EBADF)},
		{LOG_ERR, "Failed to remove PID-file " + path + ". " + enoent},
	};
}

// The flag outlives the call that set it, governs the calls made between,
// and the next kvor_daemon without it lifts it.
TEST(QuietFlag, LastsUntilTheNextDaemonCall)
{
	SyslogCatcher log;
	ASSERT_EQ(kvor_daemon("svcd", nullptr, nullptr, nullptr, KVOR_QUIET | KVOR_NO_DETACH, nullptr), 0);
	fail_everything();
	EXPECT_TRUE(log.drain().empty());

	ASSERT_EQ(kvor_daemon(nullptr, nullptr, nullptr, nullptr, KVOR_NO_DETACH, nullptr), 0);
	fail_everything();
	std::vector<LogLine> want = {{LOG_DEBUG, "Sucessfully started"}};
	for (const LogLine &line : failure_lines())
		want.push_back(line);
	EXPECT_EQ(log.wait_for(want.size()), want);
}

// Quiet again after loud: each call sets the flag afresh.
TEST(QuietFlag, SetAgainByALaterQuietCall)
{
	SyslogCatcher log;
	ASSERT_EQ(kvor_daemon("svcd", nullptr, nullptr, nullptr, KVOR_NO_DETACH, nullptr), 0);
	ASSERT_EQ(log.wait_for(1), (std::vector<LogLine>{{LOG_DEBUG, "Sucessfully started"}}));
	ASSERT_EQ(kvor_daemon(nullptr, nullptr, nullptr, nullptr, KVOR_QUIET | KVOR_NO_DETACH, nullptr), 0);
	fail_everything();
	EXPECT_EQ(log.drain().size(), 1u) << "nothing after the quiet call";
}

} // namespace
