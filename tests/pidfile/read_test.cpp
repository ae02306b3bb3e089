// SPDX-License-Identifier: MIT
#include <csignal>
#include <fstream>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

#include "denials.h"
#include "pidfile_support.h"

namespace {

using kt::caller_errno;

// The reader against a file of the stored name svcd, with one live process
// and the id of one that has gone.
class ReadRunningPid : public testing::Test {
protected:
	void SetUp() override
	{
		live_ = kt::spawn_sleeper();
		const pid_t gone = kt::spawn_sleeper();
		kill(gone, SIGKILL);
		ASSERT_NE(kt::reap(gone), -1);
		gone_ = gone;
		kt::make_dirs(kt::svcd_dir);
		store_daemon_name("svcd");
	}
	void TearDown() override
	{
		kill(live_, SIGKILL);
		kt::reap(live_);
		unlink(kt::svcd_pid.c_str());
	}

	// "{live}" and "{gone}" stand for the two ids.
	std::string fill(std::string text) const
	{
		for (const auto &[mark, pid] : {std::pair{"{live}", live_}, std::pair{"{gone}", gone_}})
			for (size_t at; (at = text.find(mark)) != std::string::npos;)
				text.replace(at, std::strlen(mark), std::to_string(pid));
		return text;
	}

	static pt::Answer read_here()
	{
		errno = caller_errno;
		const int result = read_running_pid();
		return {result, errno};
	}

	pid_t live_ = -1;
	pid_t gone_ = -1;
};

struct ContentsCase {
	const char *name;
	const char *contents;
	const char *want; // "{live}" or a number
	int want_errno;
};
void PrintTo(const ContentsCase &c, std::ostream *os) { kt::print_case(c, os); }

class ReadContents : public ReadRunningPid, public testing::WithParamInterface<ContentsCase> {};

TEST_P(ReadContents, AnswerAndFileUnchanged)
{
	const ContentsCase &c = GetParam();
	SyslogCatcher log;
	kt::write_file(kt::svcd_pid, fill(c.contents));
	const pt::Answer want{std::stoi(fill(c.want)), c.want_errno};
	EXPECT_EQ(read_here(), want);
	EXPECT_EQ(kt::read_file(kt::svcd_pid), fill(c.contents)) << "file changed";
	EXPECT_TRUE(log.drain().empty());
}

const ContentsCase contents_cases[] = {
	{"LiveId", "{live}\n", "{live}", caller_errno},
	{"LiveIdBlanksBeforeJunkAfter", "  \n{live} and more\n", "{live}", caller_errno},
	{"LiveIdWithAPlusSignNoNewline", "+{live}", "{live}", caller_errno},
	{"Zero", "0\n", "-1", caller_errno},
	{"Negative", "-5\n", "-1", caller_errno},
	{"NotANumber", "abc\n", "-1", caller_errno},
	{"EmptyFile", "", "-1", caller_errno},
	{"VanishedProcess", "{gone}\n", "-1", ESRCH},
	// The largest id is an id like any other: probed, and gone.
	{"LargestInt", "2147483647\n", "-1", ESRCH},
};

INSTANTIATE_TEST_SUITE_P(ReadRunningPid, ReadContents, testing::ValuesIn(contents_cases), kt::case_name);

TEST_F(ReadRunningPid, MissingFileKeepsErrno)
{
	SyslogCatcher log;
	EXPECT_EQ(read_here(), (pt::Answer{-1, caller_errno}));
	EXPECT_FALSE(kt::exists(kt::svcd_pid)) << "the reader never creates the file";
	EXPECT_TRUE(log.drain().empty());
}

// A link planted at the path must not be followed, even to a file naming a
// live process: nothing is running under this name.
TEST_F(ReadRunningPid, SymlinkIsNotFollowed)
{
	SyslogCatcher log;
	kt::write_file("/tmp/elsewhere.pid", fill("{live}\n"));
	ASSERT_EQ(symlink("/tmp/elsewhere.pid", kt::svcd_pid.c_str()), 0);
	EXPECT_EQ(read_here(), (pt::Answer{-1, caller_errno}));
	EXPECT_TRUE(log.drain().empty());
}

// Opening a FIFO blocks until a writer comes, and reading it blocks while a
// writer is silent; the reader must do neither.
TEST_F(ReadRunningPid, FifoAnswersWithoutHanging)
{
	SyslogCatcher log;
	ASSERT_EQ(mkfifo(kt::svcd_pid.c_str(), 0644), 0);
	EXPECT_EQ(pt::answer_of(read_running_pid).result, -1) << "FIFO without a writer";

	const int writer = open(kt::svcd_pid.c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(writer, 0);
	EXPECT_EQ(pt::answer_of(read_running_pid).result, -1) << "FIFO with a silent writer";
	close(writer);
	EXPECT_TRUE(log.drain().empty());
}

// A process is gone once every thread of it has exited, though it stays a
// zombie until reaped (an init that reaps slowly, or never); one whose main
// thread alone has ended lives on, and its stat shows Z all the same. The
// Groups line comes before the thread count, and may be far longer than a
// page. Without pidfds (before Linux 5.3, or refused by a seccomp filter)
// /proc tells the same.
struct ExitedCase {
	const char *name;
	pid_t (*spawn)();
	bool running;
	int pidfd_error; // what pidfd_open fails with, or 0
};
void PrintTo(const ExitedCase &c, std::ostream *os) { kt::print_case(c, os); }

pid_t spawn_killed_zombie() { return pt::spawn_zombie(); }

pid_t spawn_zombie_in_many_groups()
{
	return pt::spawn_zombie([] {
		std::vector<gid_t> many(3000);
		for (size_t i = 0; i < many.size(); ++i)
			many[i] = static_cast<gid_t>(100000 + i);
		(void)!setgroups(many.size(), many.data());
	});
}

class ExitedProcess : public ReadRunningPid, public testing::WithParamInterface<ExitedCase> {};

TEST_P(ExitedProcess, IsGoneHeadlessOneLives)
{
	KVOR_REQUIRE_ROOT();
	const ExitedCase &c = GetParam();
	SyslogCatcher log;
	const pid_t pid = c.spawn();
	ASSERT_EQ(pt::state_of(pid), 'Z');
	kt::write_file(kt::svcd_pid, std::to_string(pid) + "\n");
	const pt::Answer want = c.running ? pt::Answer{pid, caller_errno} : pt::Answer{-1, ESRCH};
	if (c.pidfd_error != 0) {
		kt::Fields seen = kt::run_child([&](kt::Report &r) {
			const int rc = kt::deny_syscalls({{"pidfd_open", c.pidfd_error}});
			r.add("denial", rc);
			if (rc != 0)
				return;
			errno = caller_errno;
			const int result = read_running_pid();
			const int error = errno;
			r.add("result", result);
			r.add("errno", error);
		});
		ASSERT_EQ(seen["exit"], "0");
		KVOR_REQUIRE_DENIAL(std::stoi(seen["denial"]), "pidfd_open");
		EXPECT_EQ((pt::Answer{std::stoi(seen["result"]), std::stoi(seen["errno"])}), want)
			<< "pidfd_open failing with " << kt::errno_text(c.pidfd_error);
	} else {
		EXPECT_EQ(read_here(), want);
		// A start asked to refuse a running instance starts over an exited one.
		const kt::Fields started = kt::run_child([](kt::Report &r) {
			r.add("result", kvor_daemon("svcd", nullptr, nullptr, nullptr,
			                            KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE | KVOR_NO_DETACH,
			                            nullptr));
			r.add("pid", getpid());
		});
		EXPECT_EQ(started.at("result"), std::to_string(c.running ? KVOR_ERR_ALREADY_RUNNING : 0));
		EXPECT_EQ(kt::read_file(kt::svcd_pid), (c.running ? std::to_string(pid) : started.at("pid")) + "\n");
	}
	kill(pid, SIGKILL);
	kt::reap(pid);
	log.drain();
}

const ExitedCase exited_cases[] = {
	{"KilledNotReaped", spawn_killed_zombie, false, 0},
	{"KilledNotReapedWithoutPidfds", spawn_killed_zombie, false, ENOSYS},
	{"KilledNotReapedPidfdsRefused", spawn_killed_zombie, false, EPERM},
	{"ExitedIn3000GroupsNotReaped", spawn_zombie_in_many_groups, false, 0},
	{"ExitedIn3000GroupsNotReapedWithoutPidfds", spawn_zombie_in_many_groups, false, ENOSYS},
	{"ExitedIn3000GroupsNotReapedPidfdsRefused", spawn_zombie_in_many_groups, false, EPERM},
	{"MainThreadEndedAnotherThreadLives", pt::spawn_headless, true, 0},
	{"MainThreadEndedAnotherThreadLivesWithoutPidfds", pt::spawn_headless, true, ENOSYS},
	{"MainThreadEndedAnotherThreadLivesPidfdsRefused", pt::spawn_headless, true, EPERM},
};

INSTANTIATE_TEST_SUITE_P(ReadRunningPid, ExitedProcess, testing::ValuesIn(exited_cases), kt::case_name);

// A live process whose command name holds ") Z (" runs: its stat line reads
// "PID (x) Z (y) S ...", and only the letter after the last ')' is its
// state. With pidfds the probe never reads it; without them (as Linux 5.2
// answers) /proc must tell the same.
struct NamedCase {
	const char *name;
	const char *kernel; // the profile the reader runs under; null: the kernel in force
};
void PrintTo(const NamedCase &c, std::ostream *os) { kt::print_case(c, os); }

class NamedLikeAZombie : public ReadRunningPid, public testing::WithParamInterface<NamedCase> {};

TEST_P(NamedLikeAZombie, CountsAsRunning)
{
	const NamedCase &c = GetParam();
	SyslogCatcher log;
	kt::Orphan named([] { return prctl(PR_SET_NAME, "x) Z (y") == 0; });
	ASSERT_GT(named.pid(), 0);
	ASSERT_EQ(kt::read_file("/proc/" + std::to_string(named.pid()) + "/comm"), "x) Z (y\n");
	kt::write_file(kt::svcd_pid, std::to_string(named.pid()) + "\n");
	kt::Fields got = kt::run_child([&c](kt::Report &r) {
		const int rc = c.kernel != nullptr ? kt::apply_kernel_profile(c.kernel) : 0;
		r.add("profile", rc);
		if (rc != 0)
			return;
		r.add("pidfds", kt::kernel_has_pidfds());
		const pt::Answer read = read_here();
		r.add("result", read.result);
		r.add("errno", read.error);
		r.add("start", kvor_daemon("svcd", nullptr, nullptr, nullptr,
		                           KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH | KVOR_QUIET, nullptr));
	});
	ASSERT_EQ(got["exit"], "0");
	KVOR_REQUIRE_DENIAL(std::stoi(got["profile"]), "every call after Linux " + std::string(c.kernel ? c.kernel : ""));
	if (c.kernel != nullptr) {
		EXPECT_EQ(got["pidfds"], "0") << "the profile left pidfds in place";
	}
	EXPECT_EQ((pt::Answer{std::stoi(got["result"]), std::stoi(got["errno"])}),
	          (pt::Answer{named.pid(), caller_errno}));
	EXPECT_EQ(got["start"], std::to_string(KVOR_ERR_ALREADY_RUNNING)) << "a start over a running instance";
	log.drain();
}

INSTANTIATE_TEST_SUITE_P(ReadRunningPid, NamedLikeAZombie,
                         testing::Values(NamedCase{"AsTheKernelInForce", nullptr},
                                         NamedCase{"WithoutPidfds", "5.2"}),
                         kt::case_name);

// A value of 1 is taken as it stands; anything above is probed. A probe from
// an ordinary user of root's pid 1 would fail with EPERM, so getting 1 back
// shows that no probe was made, while the root-owned sleeper's id fails it.
TEST_F(ReadRunningPid, OneIsReturnedWithoutAProbe)
{
	KVOR_REQUIRE_ROOT();
	kt::write_file(kt::svcd_pid, "1\n");
	const auto as_other = [](const std::function<int()> &call) {
		return pt::answer_of([&] {
			if (setuid(kt::other_uid) != 0 || kill(1, 0) == 0 || errno != EPERM)
				_exit(3);
			errno = caller_errno;
			return call();
		});
	};
	EXPECT_EQ(as_other(read_running_pid), (pt::Answer{1, caller_errno}));

	kt::write_file(kt::svcd_pid, fill("{live}\n"));
	EXPECT_EQ(as_other(read_running_pid), (pt::Answer{-1, EPERM}));
}

#if !defined(__SANITIZE_ADDRESS__)
// VmData of this process, in bytes (0 when unknown).
rlim_t data_size()
{
	std::ifstream status("/proc/self/status");
	std::string key;
	while (status >> key) {
		if (key == "VmData:") {
			rlim_t kib = 0;
			status >> kib;
			return kib * 1024;
		}
	}
	return 0;
}
#endif

// The file is anyone's to fill: a long run of zeros before the id must not
// cost memory in proportion. The child may grow its data by 64 KiB at most,
// so a reader that allocated along the digits would fail to find the id.
TEST_F(ReadRunningPid, LongFileCostsNoHeap)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "AddressSanitizer's allocator needs room of its own";
#else
	kt::make_dirs(kt::svcd_dir);
	store_daemon_name("svcd");
	const pid_t live = kt::spawn_sleeper(kt::Reaper::init);
	kt::write_file(kt::svcd_pid, std::string(32 << 20, '0') + std::to_string(live) + "\n");
	const pt::Answer a = pt::answer_of([] {
		const rlim_t room = data_size() + (64 << 10);
		const rlimit limit{room, room};
		if (room == 64 << 10 || setrlimit(RLIMIT_DATA, &limit) != 0)
			return -3;
		return read_running_pid();
	});
	EXPECT_EQ(a, (pt::Answer{live, caller_errno}));
	kill(live, SIGKILL);
#endif
}

} // namespace
