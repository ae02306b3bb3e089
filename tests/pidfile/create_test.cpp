// SPDX-License-Identifier: MIT
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstring>
#include <csignal>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "pidfile_support.h"

namespace {

TEST(CreatePidFile, WritesOwnIdWithMode0644UnderAnyMask)
{
	SyslogCatcher log;
	kt::make_dirs(kt::svcd_dir);
	// In a child: a creation registers its removal at exit, which the test
	// process would hand to every later case's children.
	kt::Fields f = kt::run_child([](kt::Report &r) {
		store_daemon_name("/usr/sbin/svcd");
		const mode_t before = umask(0777);
		errno = kt::caller_errno;
		r.add("result", kvor_create_pid_file());
		r.add("errno", errno);
		r.add("umask", static_cast<long>(umask(before)));
		r.add("pid", getpid());
	});
	ASSERT_EQ(f["exit"], "0");
	EXPECT_EQ(f["result"], "0");
	EXPECT_EQ(f["errno"], std::to_string(kt::caller_errno));
	EXPECT_EQ(f["umask"], std::to_string(0777));
	EXPECT_EQ(kt::read_file(kt::svcd_pid), f["pid"] + "\n");
	EXPECT_EQ(kt::file_mode(kt::svcd_pid), 0644);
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

// A failing creation reports its own errno, whatever syslog's attempt to
// deliver its lines left behind: here the receiver at /dev/log has gone.
// syslog connected to a receiver at /dev/log that has gone since; its name
// stays. The next message's send is refused.
void connect_to_a_vanished_receiver()
{
	closelog();
	const int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	std::strcpy(addr.sun_path, "/dev/log");
	unlink(addr.sun_path);
	ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << std::strerror(errno);
	openlog(nullptr, LOG_NDELAY, LOG_USER);
	close(receiver);
}

TEST(CreatePidFile, FailureKeepsItsErrnoWhenSyslogCannotDeliver)
{
	connect_to_a_vanished_receiver();
	errno = 0;
	syslog(LOG_ERR, "nobody hears this");
	ASSERT_EQ(errno, ECONNREFUSED) << "syslog left " << std::strerror(errno) << ": the case shows nothing";
	connect_to_a_vanished_receiver();
	store_daemon_name("svcd"); // and no /var/run/svcd
	errno = 0;
	EXPECT_EQ(kvor_create_pid_file(), KVOR_ERR_PID_CREATE);
	EXPECT_EQ(errno, ENOENT) << std::strerror(errno);
	closelog();
	unlink("/dev/log");
}

TEST(CreatePidFile, WithoutANameDoesNothing)
{
	SyslogCatcher log;
	const mode_t before = umask(0027);
	errno = kt::caller_errno;
	EXPECT_EQ(kvor_create_pid_file(), KVOR_ERR_PID_NAME);
	EXPECT_EQ(errno, kt::caller_errno);
	EXPECT_EQ(umask(before), 0027u);
	EXPECT_FALSE(kt::exists(kt::unknown_pid));
	EXPECT_TRUE(log.drain().empty());
}

// A stale file from an earlier, longer id must not leave its tail behind;
// the file keeps the permissions it had.
TEST(CreatePidFile, TruncatesALongerExistingFile)
{
	SyslogCatcher log;
	kt::make_dirs(kt::svcd_dir);
	kt::write_file(kt::svcd_pid, "123456789012345\nleftover line\n", 0600);
	kt::Fields f = kt::run_child([](kt::Report &r) { // the removal at exit stays there
		store_daemon_name("svcd");
		r.add("result", kvor_create_pid_file());
		r.add("pid", getpid());
	});
	ASSERT_EQ(f["exit"], "0");
	EXPECT_EQ(f["result"], "0");
	EXPECT_EQ(kt::read_file(kt::svcd_pid), f["pid"] + "\n");
	EXPECT_EQ(kt::file_mode(kt::svcd_pid), 0600);
	EXPECT_TRUE(log.drain().empty());
}

// Whoever can write the run directory could otherwise make a root daemon
// truncate any file through a link; the link and its target stay as they are.
struct SymlinkCase {
	const char *name;
	bool target_exists;
};
void PrintTo(const SymlinkCase &c, std::ostream *os) { kt::print_case(c, os); }

class SymlinkAtThePath : public testing::TestWithParam<SymlinkCase> {};

TEST_P(SymlinkAtThePath, IsRefusedWithELOOP)
{
	const SymlinkCase &c = GetParam();
	const std::string target = "/tmp/precious";
	const std::string e = kt::errno_text(ELOOP);
	const std::vector<LogLine> want = {
		{LOG_ERR, "Cant create pid file " + kt::svcd_pid + ". " + e},
		{LOG_ERR, "Could not create PID file " + kt::svcd_pid + ": " + e},
	};
	kt::make_dirs(kt::svcd_dir);
	unlink(kt::svcd_pid.c_str());
	ASSERT_EQ(symlink(target.c_str(), kt::svcd_pid.c_str()), 0);
	store_daemon_name("svcd");
	unlink(target.c_str());
	if (c.target_exists)
		kt::write_file(target, "precious\n", 0600);
	SyslogCatcher log;
	const mode_t before = umask(0022);
	errno = kt::caller_errno;
	EXPECT_EQ(kvor_create_pid_file(), KVOR_ERR_PID_CREATE);
	EXPECT_EQ(errno, ELOOP);
	EXPECT_EQ(umask(before), 0022u);
	EXPECT_EQ(log.wait_for(2), want);
	char link[64] = {};
	EXPECT_EQ(readlink(kt::svcd_pid.c_str(), link, sizeof link - 1), static_cast<ssize_t>(target.size()));
	if (c.target_exists) {
		EXPECT_EQ(kt::read_file(target), "precious\n");
		EXPECT_EQ(kt::file_mode(target), 0600);
	} else {
		EXPECT_FALSE(kt::exists(target)) << "created through the link";
	}
}

INSTANTIATE_TEST_SUITE_P(CreatePidFile, SymlinkAtThePath,
                         testing::Values(SymlinkCase{"LinkToAFile", true}, SymlinkCase{"DanglingLink", false}),
                         kt::case_name);

std::vector<LogLine> refused_lines(int error)
{
	const std::string e = kt::errno_text(error);
	return {
		{LOG_ERR, "Cant create pid file " + kt::svcd_pid + ". " + e},
		{LOG_ERR, "Could not create PID file " + kt::svcd_pid + ": " + e},
	};
}

// The check made again under the lock, asked directly (the entry point's
// early check would answer first): the file's id is judged as the reader
// judges it, except that the caller's own id is its own to write over.
struct RefusalCase {
	const char *name;
	std::function<pid_t()> named; // the process the file names; null: the caller
	bool caller_is_root;
	bool refused;
};
void PrintTo(const RefusalCase &c, std::ostream *os) { kt::print_case(c, os); }

class RefusalUnderTheLock : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalUnderTheLock, JudgesTheFilesId)
{
	KVOR_REQUIRE_ROOT();
	const RefusalCase &c = GetParam();
	constexpr uid_t user = kt::svc_uid;
	kt::make_dirs(kt::svcd_dir);
	ASSERT_EQ(chown(kt::svcd_dir.c_str(), user, user), 0);
	store_daemon_name("svcd");
	SyslogCatcher log;
	const pid_t named = c.named ? c.named() : 0;
	const std::string before = std::to_string(named) + "\n";
	kt::write_file(kt::svcd_pid, before);
	ASSERT_EQ(chown(kt::svcd_pid.c_str(), user, user), 0);
	kt::Fields f = kt::run_child([&](kt::Report &r) {
		if (named == 0)
			kt::write_file(kt::svcd_pid, std::to_string(getpid()) + "\n");
		if (!c.caller_is_root && (setgid(user) != 0 || setuid(user) != 0))
			return;
		errno = kt::caller_errno;
		r.add("result", create_pid_file(true));
		r.add("errno", errno);
		r.add("pid", getpid());
	});
	ASSERT_EQ(f["exit"], "0");
	EXPECT_EQ(f["errno"], std::to_string(kt::caller_errno));
	const std::vector<LogLine> lines = log.drain();
	if (c.refused) {
		EXPECT_EQ(f["result"], std::to_string(KVOR_ERR_ALREADY_RUNNING));
		const std::vector<LogLine> want = {{LOG_ERR, "Daemon already running on PID " + std::to_string(named)}};
		EXPECT_EQ(lines, want) << "the refusal logs its one line, with the id";
		EXPECT_EQ(kt::read_file(kt::svcd_pid), before);
	} else {
		EXPECT_EQ(f["result"], "0");
		EXPECT_EQ(kt::read_file(kt::svcd_pid), f["pid"] + "\n");
		EXPECT_TRUE(lines.empty());
	}
	if (named > 1) {
		kill(named, SIGKILL);
		kt::reap(named);
	}
}

INSTANTIATE_TEST_SUITE_P(
	CreatePidFile, RefusalUnderTheLock,
	testing::Values(RefusalCase{"ALiveProcess", [] { return kt::spawn_sleeper(); }, true, true},
	                RefusalCase{"InitCallerNotRoot", [] { return 1; }, false, true},
	                RefusalCase{"RootsLiveProcessCallerNotRoot", [] { return kt::spawn_sleeper(); }, false, false},
	                RefusalCase{"TheCallerItself", nullptr, true, false},
	                RefusalCase{"AnExitedChildNotReaped", [] { return pt::spawn_zombie(); }, true, false},
	                RefusalCase{"AProcessWhoseMainThreadAloneEnded", pt::spawn_headless, true, true}),
	kt::case_name);

// A second name for another file, which the run directory's owner could
// make where the kernel does not protect hard links: root's start must not
// truncate or write that file through it.
TEST(CreatePidFile, HardLinkIsRefusedWithEMLINKAndBothFilesStay)
{
	SyslogCatcher log;
	kt::make_dirs(kt::svcd_dir);
	const std::string secret = kt::svcd_dir + "/secret";
	kt::write_file(secret, "root's secret, longer than an id\n", 0600);
	ASSERT_EQ(link(secret.c_str(), kt::svcd_pid.c_str()), 0);
	store_daemon_name("svcd");
	const pt::Answer a = pt::answer_of([] { return kvor_create_pid_file(); });
	EXPECT_EQ(a, (pt::Answer{KVOR_ERR_PID_CREATE, EMLINK}));
	EXPECT_EQ(log.wait_for(2), refused_lines(EMLINK));
	EXPECT_EQ(kt::read_file(secret), "root's secret, longer than an id\n");
	EXPECT_EQ(kt::file_mode(secret), 0600);
	EXPECT_TRUE(kt::exists(kt::svcd_pid)) << "the refused file is left, even at exit";
}

// A FIFO whose buffer another process filled and holds open would take the
// write and block it for good; a write lease would stall the open for the
// lease-break time. Both are refused at once.
TEST(CreatePidFile, FullFifoAndLeaseAreRefusedWithoutWaiting)
{
	kt::make_dirs(kt::svcd_dir);
	store_daemon_name("svcd");
	{
		SyslogCatcher log;
		ASSERT_EQ(mkfifo(kt::svcd_pid.c_str(), 0644), 0);
		const int held = open(kt::svcd_pid.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
		ASSERT_GE(held, 0);
		const std::string chunk(4096, 'x');
		while (write(held, chunk.data(), chunk.size()) > 0) {
		}
		const auto start = std::chrono::steady_clock::now();
		EXPECT_EQ(pt::answer_of([] { return kvor_create_pid_file(); }),
		          (pt::Answer{KVOR_ERR_PID_CREATE, EINVAL}));
		EXPECT_LT(kt::seconds_since(start), 5.0) << "creation waited on the FIFO";
		EXPECT_EQ(log.wait_for(2), refused_lines(EINVAL));
		close(held);
		unlink(kt::svcd_pid.c_str());
	}
	{
		SyslogCatcher log;
		kt::write_file(kt::svcd_pid, "1\n");
		kt::Pipe ready;
		std::fflush(nullptr);
		const pid_t holder = fork();
		if (holder == 0) {
			ready.close_read();
			const int fd = open(kt::svcd_pid.c_str(), O_RDONLY | O_CLOEXEC);
			const bool leased = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
			ready.send(leased ? "leased" : "no lease");
			ready.close_write();
			for (;;)
				pause();
		}
		const std::string state = ready.receive_all();
		if (state == "leased") {
			const auto start = std::chrono::steady_clock::now();
			EXPECT_EQ(pt::answer_of([] { return kvor_create_pid_file(); }),
			          (pt::Answer{KVOR_ERR_PID_CREATE, EWOULDBLOCK}));
			EXPECT_LT(kt::seconds_since(start), 5.0) << "creation waited for the lease";
			EXPECT_EQ(log.wait_for(2), refused_lines(EWOULDBLOCK));
			EXPECT_EQ(kt::read_file(kt::svcd_pid), "1\n");
		}
		kill(holder, SIGKILL);
		kt::reap(holder);
		if (state != "leased")
			GTEST_SKIP() << "this file system takes no write lease";
	}
}

// A write that fails part-way (here at a file-size limit of one byte, over
// an older and longer line) must leave no prefix of the id: "6" of "64"
// would name process 6.
TEST(CreatePidFile, FailedWriteLeavesAnEmptyFile)
{
	SyslogCatcher log;
	kt::make_dirs(kt::svcd_dir);
	kt::write_file(kt::svcd_pid, "123456789\n");
	store_daemon_name("svcd");
	const pt::Answer a = pt::answer_of([] {
		signal(SIGXFSZ, SIG_IGN);
		const rlimit one_byte{1, 1};
		setrlimit(RLIMIT_FSIZE, &one_byte);
		return kvor_create_pid_file();
	});
	EXPECT_EQ(a, (pt::Answer{KVOR_ERR_PID_WRITE, EFBIG}));
	const std::string e = kt::errno_text(EFBIG);
	const std::vector<LogLine> want = {
		{LOG_ERR, "Could not write PID to pid-file. " + e},
		{LOG_ERR, "Could not create PID file " + kt::svcd_pid + ": " + e},
	};
	EXPECT_EQ(log.wait_for(2), want);
	EXPECT_EQ(kt::read_file(kt::svcd_pid), "");
}

// A caller that started with its standard streams closed: the PID file must
// not become its stdout, where anything printed would land in the file.
TEST(CreatePidFile, ClosedStandardStreamsDoNotReceiveTheFile)
{
	kt::make_dirs(kt::svcd_dir);
	store_daemon_name("svcd");
	kt::Fields f = kt::run_child([](kt::Report &r) {
		close(STDIN_FILENO);
		close(STDOUT_FILENO);
		close(STDERR_FILENO);
		r.add("result", kvor_create_pid_file());
		const bool low_free = fcntl(STDIN_FILENO, F_GETFD) < 0 && fcntl(STDOUT_FILENO, F_GETFD) < 0 &&
		                      fcntl(STDERR_FILENO, F_GETFD) < 0;
		r.add("standard streams", low_free ? "free" : "taken");
		(void)!write(STDOUT_FILENO, "printed\n", 8);
		r.add("reads itself", read_running_pid() == getpid());
	});
	ASSERT_EQ(f["exit"], "0");
	EXPECT_EQ(f["result"], "0");
	EXPECT_EQ(f["standard streams"], "free");
	EXPECT_EQ(f["reads itself"], "1");
	const std::string contents = kt::read_file(kt::svcd_pid);
	EXPECT_TRUE(contents.find("printed") == std::string::npos) << contents;
	EXPECT_EQ(contents.back(), '\n');
}

} // namespace
