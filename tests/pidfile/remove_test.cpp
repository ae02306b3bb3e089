// SPDX-License-Identifier: MIT
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <sys/wait.h>
#include <syslog.h>

#include "pidfile_support.h"

namespace {

const LogLine already_gone{LOG_ERR, "Failed to remove PID-file " + kt::svcd_pid + ". " +
                                        kt::errno_text(ENOENT)};

// A forked creator of /var/run/svcd/svcd.pid, so that its end can be seen.
class PidFileAtExit : public testing::Test {
protected:
	void SetUp() override
	{
		kt::make_dirs(kt::svcd_dir);
		store_daemon_name("svcd");
	}

	// Runs body in a child after it has created the file; returns what the
	// child sent on report and checks that it ended with status 0.
	std::string as_creator(const std::function<void(const kt::Pipe &)> &body)
	{
		kt::Pipe report;
		const kt::Ending ended = kt::run_child([&] {
			report.close_read();
			if (kvor_create_pid_file() != 0)
				return 3;
			body(report);
			return 0;
		});
		EXPECT_EQ(ended.exit_code(), 0);
		return report.receive_all(1000);
	}
};

struct EndingCase {
	const char *name;
	void (*end)();
	bool removed;
};
void PrintTo(const EndingCase &c, std::ostream *os) { kt::print_case(c, os); }

class PidFileEnding : public PidFileAtExit, public testing::WithParamInterface<EndingCase> {};

TEST_P(PidFileEnding, RemovedAtExitOnly)
{
	const EndingCase &c = GetParam();
	SyslogCatcher log;
	unlink(kt::svcd_pid.c_str());
	const kt::Ending ended = kt::run_child([&] {
		if (kvor_create_pid_file() != 0)
			return 3;
		c.end();
		return 4;
	});
	EXPECT_NE(ended.exit_code(), 3);
	EXPECT_NE(ended.exit_code(), 4);
	EXPECT_EQ(kt::exists(kt::svcd_pid), !c.removed);
	EXPECT_TRUE(log.drain().empty());
}

INSTANTIATE_TEST_SUITE_P(PidFileAtExit, PidFileEnding,
                         testing::Values(EndingCase{"Exit", [] { std::exit(0); }, true},
                                         EndingCase{"UnderscoreExit", [] { _exit(0); }, false},
                                         EndingCase{"KilledByASignal", [] { raise(SIGKILL); }, false}),
                         kt::case_name);

// Each creation registers a removal; the second finds nothing left to remove.
TEST_F(PidFileAtExit, DoubleCreationRemovesOnceAndLogsTheSecond)
{
	SyslogCatcher log;
	const kt::Ending ended = kt::run_child([] {
		if (kvor_create_pid_file() != 0 || kvor_create_pid_file() != 0)
			return 3;
		std::exit(0);
	});
	EXPECT_EQ(ended.exit_code(), 0);
	EXPECT_FALSE(kt::exists(kt::svcd_pid));
	EXPECT_EQ(log.wait_for(1), std::vector<LogLine>{already_gone});
}

TEST_F(PidFileAtExit, QuietCoversTheRemovalAtExit)
{
	SyslogCatcher log;
	const kt::Ending ended = kt::run_child([] {
		if (kvor_daemon("svcd", nullptr, nullptr, nullptr, KVOR_QUIET | KVOR_NO_DETACH, nullptr) != 0)
			return 2;
		if (kvor_create_pid_file() != 0 || kvor_create_pid_file() != 0)
			return 3;
		std::exit(0);
	});
	EXPECT_EQ(ended.exit_code(), 0);
	EXPECT_FALSE(kt::exists(kt::svcd_pid));
	EXPECT_TRUE(log.drain().empty());
}

// A worker forked by the daemon inherits the registration; its normal end
// must not take the running daemon's file with it.
TEST_F(PidFileAtExit, WorkerEndingNormallyLeavesTheFile)
{
	SyslogCatcher log;
	const std::string seen = as_creator([](const kt::Pipe &report) {
		const std::string mine = std::to_string(getpid()) + "\n";
		const kt::Ending ended = kt::run_child([]() -> int { std::exit(0); });
		report.send(ended.exit_code() == 0 && kt::read_file(kt::svcd_pid) == mine ? "kept"
		                                                                              : "lost");
		std::exit(0);
	});
	EXPECT_EQ(seen, "kept");
	EXPECT_FALSE(kt::exists(kt::svcd_pid)) << "the creator's own exit removes it";
	EXPECT_TRUE(log.drain().empty());
}

// Asked by a stop request for the id the file records, any process removes
// the file; the creator's removal at exit then finds it gone.
TEST_F(PidFileAtExit, DirectRemovalInAWorkerRemoves)
{
	SyslogCatcher log;
	const std::string seen = as_creator([](const kt::Pipe &report) {
		const kt::Ending ended = kt::run_child([]() -> int {
			remove_pid_file_if(getppid());
			std::exit(0);
		});
		report.send(ended.exit_code() == 0 && !kt::exists(kt::svcd_pid) ? "removed" : "kept");
		std::exit(0);
	});
	EXPECT_EQ(seen, "removed");
	EXPECT_EQ(log.wait_for(1), std::vector<LogLine>{already_gone});
}

// The path is built when the removal runs, from the name then in force; a
// file there that records another process is left alone, so a process that
// switched names after creating its file does not take another's.
struct SwitchedNameCase {
	const char *name;
	bool other_records_us;
	bool other_removed;
};
void PrintTo(const SwitchedNameCase &c, std::ostream *os) { kt::print_case(c, os); }

class SwitchedName : public PidFileAtExit, public testing::WithParamInterface<SwitchedNameCase> {};

TEST_P(SwitchedName, RemovalUsesTheNameInForceAtExit)
{
	const SwitchedNameCase &c = GetParam();
	SyslogCatcher log;
	kt::make_dirs("/var/run/other");
	kt::write_file("/var/run/other/other.pid", "1\n");
	const kt::Ending ended = kt::run_child([&c] {
		if (kvor_create_pid_file() != 0)
			return 3;
		store_daemon_name("other");
		if (c.other_records_us)
			kt::write_file("/var/run/other/other.pid", std::to_string(getpid()) + "\n");
		std::exit(0);
	});
	EXPECT_EQ(ended.exit_code(), 0);
	EXPECT_TRUE(kt::exists(kt::svcd_pid));
	EXPECT_EQ(kt::exists("/var/run/other/other.pid"), !c.other_removed);
	EXPECT_TRUE(log.drain().empty());
	unlink(kt::svcd_pid.c_str());
}

INSTANTIATE_TEST_SUITE_P(PidFileAtExit, SwitchedName,
                         testing::Values(SwitchedNameCase{"RecordsTheExitingProcess", true, true},
                                         SwitchedNameCase{"RecordsAnotherProcess", false, false}),
                         kt::case_name);

// An old instance that ends late, after a successor wrote its own id into
// the file, leaves the successor's file in place.
TEST_F(PidFileAtExit, LateExitLeavesTheSuccessorsFile)
{
	SyslogCatcher log;
	const pid_t successor = kt::spawn_sleeper(kt::Reaper::init); // before the pipes, which it must not hold
	kt::Pipe created, go;
	std::fflush(nullptr);
	const pid_t old = fork();
	if (old == 0) {
		created.close_read();
		go.close_write();
		const int r = kvor_create_pid_file();
		created.send(std::to_string(r));
		created.close_write();
		go.receive_all();
		std::exit(0);
	}
	created.close_write();
	go.close_read();
	ASSERT_EQ(created.receive_all(), "0");
	kt::write_file(kt::svcd_pid, std::to_string(successor) + "\n");
	go.close_write();
	EXPECT_EQ(kt::exit_code(kt::reap(old)), 0);
	EXPECT_EQ(kt::read_file(kt::svcd_pid), std::to_string(successor) + "\n");
	EXPECT_TRUE(log.drain().empty());
	kill(successor, SIGKILL);
}

struct RemovalCase {
	const char *name;
	const char *daemon; // stored before the call; null stores nothing
	std::string path;
};
void PrintTo(const RemovalCase &c, std::ostream *os) { kt::print_case(c, os); }

class RemovePidFile : public testing::TestWithParam<RemovalCase> {};

TEST_P(RemovePidFile, RemovesOrLogsWithENOENT)
{
	const RemovalCase &c = GetParam();
	kt::make_dirs(kt::svcd_dir);
	store_daemon_name(c.daemon);
	SyslogCatcher log;
	kt::write_file(c.path, "1\n");
	errno = kt::caller_errno;
	remove_pid_file_if(1);
	EXPECT_FALSE(kt::exists(c.path));
	EXPECT_TRUE(log.drain().empty());

	remove_pid_file_if(1);
	EXPECT_EQ(errno, ENOENT);
	const std::vector<LogLine> want = {
		{LOG_ERR, "Failed to remove PID-file " + c.path + ". " + kt::errno_text(ENOENT)}};
	EXPECT_EQ(log.wait_for(1), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemovePidFile,
                         testing::Values(RemovalCase{"NoNameYet", nullptr, kt::unknown_pid},
                                         RemovalCase{"StoredName", "svcd", kt::svcd_pid}),
                         kt::case_name);

// The removal that the exit and the stop share takes only what records the
// given id or no one; what does not open as a file is unlinked unread when it
// is nothing or a link, and left otherwise.
enum Plant { text, fifo, symlink_to_file, nothing };
struct RemoveIfCase {
	const char *name;
	Plant plant;
	std::string contents; // "{self}" for the given id, "{other}" for another live process
	bool removed;
	bool logs_enoent;
};
void PrintTo(const RemoveIfCase &c, std::ostream *os) { kt::print_case(c, os); }

class RemovePidFileIf : public testing::TestWithParam<RemoveIfCase> {};

TEST_P(RemovePidFileIf, TakesOnlyWhatIsTheCallersOrNobodys)
{
	const RemoveIfCase &c = GetParam();
	const pid_t other = kt::spawn_sleeper();
	const std::string other_line = std::to_string(other) + "\n";
	kt::make_dirs(kt::svcd_dir);
	store_daemon_name("svcd");
	const std::string &P = kt::svcd_pid;
	const std::string target = kt::svcd_dir + "/target";
	const pid_t given = 4242;
	SyslogCatcher log;
	unlink(P.c_str());
	kt::write_file(target, other_line);
	std::string contents = c.contents;
	for (const auto &[mark, line] : {std::pair{"{self}", std::to_string(given) + "\n"}, std::pair{"{other}", other_line}})
		if (contents.rfind(mark, 0) == 0)
			contents.replace(0, std::strlen(mark), line);
	if (c.plant == text)
		kt::write_file(P, contents);
	if (c.plant == fifo) {
		ASSERT_EQ(mkfifo(P.c_str(), 0644), 0);
	}
	if (c.plant == symlink_to_file) {
		ASSERT_EQ(symlink(target.c_str(), P.c_str()), 0);
	}

	remove_pid_file_if(given);
	struct stat st;
	EXPECT_EQ(lstat(P.c_str(), &st) != 0, c.removed || c.plant == nothing);
	EXPECT_EQ(kt::read_file(target), other_line) << "the link's target changed";
	std::vector<LogLine> want;
	if (c.logs_enoent)
		want.push_back({LOG_ERR, "Failed to remove PID-file " + P + ". " + kt::errno_text(ENOENT)});
	EXPECT_EQ(c.logs_enoent ? log.wait_for(1) : log.drain(), want);
	kill(other, SIGKILL);
	kt::reap(other);
}

const RemoveIfCase remove_if_cases[] = {
	{"RecordsTheGivenId", text, "{self}", true, false},
	{"RecordsAnotherLiveProcess", text, "{other}", false, false},
	{"RecordsAnotherProcessWithJunkAfter", text, "{other}x", false, false},
	{"RecordsNothing", text, "", true, false},
	{"Garbage", text, "abc\n", true, false},
	{"AFifo", fifo, "", true, false},
	{"ASymlinkToAnothersFile", symlink_to_file, "{other}", true, false},
	{"NothingThere", nothing, "", false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, RemovePidFileIf, testing::ValuesIn(remove_if_cases), kt::case_name);

} // namespace
