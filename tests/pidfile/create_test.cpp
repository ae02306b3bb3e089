#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "internal.h"
#include "kvor_test.h"

namespace {

TEST(CreatePidFile, WritesOwnIdWithMode0644UnderAnyMask)
{
	SyslogCatcher log;
	kt::make_dirs("/var/run/svcd");
	store_daemon_name("/usr/sbin/svcd");
	const mode_t before = umask(0777);
	errno = 4321;
	EXPECT_EQ(kvor_create_pid_file(), 0);
	EXPECT_EQ(errno, 4321);
	EXPECT_EQ(umask(before), 0777u);
	EXPECT_EQ(kt::read_file("/var/run/svcd/svcd.pid"), std::to_string(getpid()) + "\n");
	EXPECT_EQ(kt::file_mode("/var/run/svcd/svcd.pid"), 0644);
	EXPECT_TRUE(log.drain().empty());
}

TEST(CreatePidFile, MissingDirectoryLogsBothLinesAndKeepsENOENT)
{
	SyslogCatcher log;
	store_daemon_name("svcd");
	errno = 0;
	EXPECT_EQ(kvor_create_pid_file(), KVOR_ERR_PID_CREATE);
	EXPECT_EQ(errno, ENOENT);
	const std::string e = std::strerror(ENOENT);
	const std::vector<LogLine> want = {
		{LOG_ERR, "Cant create pid file /var/run/svcd/svcd.pid. " + e},
		{LOG_ERR, "Could not create PID file /var/run/svcd/svcd.pid: " + e},
	};
	EXPECT_EQ(log.wait_for(2), want);
}

} // namespace
