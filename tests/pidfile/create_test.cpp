#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "pidfile_support.h"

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

TEST(CreatePidFile, WithoutANameDoesNothing)
{
	SyslogCatcher log;
	const mode_t before = umask(0027);
	errno = 4321;
	EXPECT_EQ(kvor_create_pid_file(), KVOR_ERR_PID_NAME);
	EXPECT_EQ(errno, 4321);
	EXPECT_EQ(umask(before), 0027u);
	EXPECT_FALSE(kt::exists(pt::unknown_pid));
	EXPECT_TRUE(log.drain().empty());
}

// A stale file from an earlier, longer id must not leave its tail behind;
// the file keeps the permissions it had.
TEST(CreatePidFile, TruncatesALongerExistingFile)
{
	SyslogCatcher log;
	kt::make_dirs(pt::svcd_dir);
	kt::write_file(pt::svcd_pid, "123456789012345\nleftover line\n", 0600);
	store_daemon_name("svcd");
	EXPECT_EQ(kvor_create_pid_file(), 0);
	EXPECT_EQ(kt::read_file(pt::svcd_pid), std::to_string(getpid()) + "\n");
	EXPECT_EQ(kt::file_mode(pt::svcd_pid), 0600);
	EXPECT_TRUE(log.drain().empty());
}

// Whoever can write the run directory could otherwise make a root daemon
// truncate any file through a link; the link and its target stay as they are.
TEST(CreatePidFile, SymlinkAtThePathIsRefusedWithELOOP)
{
	struct Case {
		const char *label;
		bool target_exists;
	};
	const std::string target = "/tmp/precious";
	const std::string e = pt::text_of(ELOOP);
	const std::vector<LogLine> want = {
		{LOG_ERR, "Cant create pid file " + pt::svcd_pid + ". " + e},
		{LOG_ERR, "Could not create PID file " + pt::svcd_pid + ": " + e},
	};
	kt::make_dirs(pt::svcd_dir);
	ASSERT_EQ(symlink(target.c_str(), pt::svcd_pid.c_str()), 0);
	store_daemon_name("svcd");
	for (const Case c : {Case{"link to a file", true}, Case{"dangling link", false}}) {
		unlink(target.c_str());
		if (c.target_exists)
			kt::write_file(target, "precious\n", 0600);
		SyslogCatcher log;
		const mode_t before = umask(0022);
		errno = 4321;
		EXPECT_EQ(kvor_create_pid_file(), KVOR_ERR_PID_CREATE) << c.label;
		EXPECT_EQ(errno, ELOOP) << c.label;
		EXPECT_EQ(umask(before), 0022u) << c.label;
		EXPECT_EQ(log.wait_for(2), want) << c.label;
		char link[64] = {};
		EXPECT_EQ(readlink(pt::svcd_pid.c_str(), link, sizeof link - 1),
		          static_cast<ssize_t>(target.size()))
			<< c.label;
		if (c.target_exists) {
			EXPECT_EQ(kt::read_file(target), "precious\n") << c.label;
			EXPECT_EQ(kt::file_mode(target), 0600) << c.label;
		} else {
			EXPECT_FALSE(kt::exists(target)) << c.label << ": created through the link";
		}
	}
}

} // namespace
