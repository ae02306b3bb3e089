// SPDX-License-Identifier: MIT
#include <csignal>
#include <string>
#include <syslog.h>

#include "pidfile_support.h"

namespace {

// "/var/run/" N "/" N ".pid" is 2 * |N| + 14 characters: 504 still fits the
// 1023 the buffer holds, 505 and more are cut there. The creation's message
// shows the path the library actually used.
TEST(PidFilePath, LongNamesAreCutAt1023Characters)
{
	struct Case {
		size_t length;
		size_t path_length;
	};
	for (const Case c : {Case{504, 1022}, Case{505, 1023}, Case{2000, 1023}}) {
		const std::string name(c.length, 'n');
		const std::string full = "/var/run/" + name + "/" + name + ".pid";
		const std::string want = full.substr(0, 1023);
		store_daemon_name(("/usr/sbin/" + name).c_str());
		const std::string built = pid_file_path(daemon_name);
		EXPECT_EQ(built.size(), c.path_length) << "name of " << c.length;
		EXPECT_EQ(built, want) << "name of " << c.length;

		SyslogCatcher log;
		EXPECT_EQ(kvor_create_pid_file(), KVOR_ERR_PID_CREATE) << "name of " << c.length;
		EXPECT_EQ(errno, ENAMETOOLONG) << "name of " << c.length;
		const std::vector<LogLine> lines = log.wait_for(2);
		ASSERT_EQ(lines.size(), 2u) << "name of " << c.length;
		EXPECT_EQ(lines[0].text, "Cant create pid file " + want + ". " + kt::errno_text(ENAMETOOLONG))
			<< "name of " << c.length;
	}
}

TEST(PidFilePath, ReaderWithoutANameUsesUnknownPid)
{
	const pid_t live = kt::spawn_sleeper();
	kt::write_file(kt::unknown_pid, std::to_string(live) + "\n");
	errno = kt::caller_errno;
	EXPECT_EQ(read_running_pid(), live);
	EXPECT_EQ(errno, kt::caller_errno);
	EXPECT_STREQ(pid_file_path(daemon_name), kt::unknown_pid.c_str());
	EXPECT_STREQ(pid_file_path(""), kt::unknown_pid.c_str());
	kill(live, SIGKILL);
	kt::reap(live);
}

} // namespace
