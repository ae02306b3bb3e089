// SPDX-License-Identifier: MIT
// Hostile PID-file contents and file types. The reader finds a live
// instance only where the file's first integer names one; the refuse check,
// the stop request and a new creation each end with a clear code, never a
// hang, and never touch more than the PID file itself.
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "hostile.h"
#include "frame/frame.h"
#include "pidfile/pidfile.h"

namespace {

const std::string &dir = kt::svcd_dir;
const std::string P = dir + "/svcd.pid";

enum class Kind { file, directory, symlink, fifo };

struct ContentCase {
	const char *name;
	Kind kind;
	std::function<std::string(pid_t live)> contents;
	bool names_live; // the reader reports the live process
	int create;      // result of a new kvor_create_pid_file over it
};
void PrintTo(const ContentCase &c, std::ostream *os) { kt::print_case(c, os); }

std::string s(pid_t p) { return std::to_string(p); }

std::vector<ContentCase> content_cases()
{
	auto fixed = [](std::string text) { return [text](pid_t) { return text; }; };
	static constexpr long long wrap = 1LL << 32;
	return {
		{"BinaryGarbage", Kind::file, fixed(std::string("\x00\xff\x13\x37zz\x80\n", 8)), false, 0},
		{"NulBeforeThePid", Kind::file, [](pid_t p) { return std::string(1, '\0') + s(p); }, false, 0},
		{"Empty", Kind::file, fixed(""), false, 0},
		{"LeadingWhiteSpace", Kind::file, [](pid_t p) { return " \t\n\v\f\r" + s(p) + "\n"; }, true, 0},
		{"PlusSign", Kind::file, [](pid_t p) { return "+" + s(p); }, true, 0},
		{"MinusSign", Kind::file, [](pid_t p) { return "-" + s(p); }, false, 0},
		{"LeadingZeroIsDecimal", Kind::file, [](pid_t p) { return "0" + s(p) + "\n"; }, true, 0},
		{"Hex", Kind::file, fixed("0x10\n"), false, 0},
		{"TrailingGarbage", Kind::file, [](pid_t p) { return s(p) + "garbage\xff"; }, true, 0},
		{"TwoLines", Kind::file, [](pid_t p) { return s(p) + "\n1\n"; }, true, 0},
		{"IntMaxPlusOne", Kind::file, fixed("2147483648\n"), false, 0},
		{"IntMinMinusOne", Kind::file, fixed("-2147483649\n"), false, 0},
		// A number beyond int that wraps onto a live process's id is no id.
		{"WrapsOntoALiveId", Kind::file, [](pid_t p) { return std::to_string(wrap + p); }, false, 0},
		{"WrapsOntoOne", Kind::file, [](pid_t) { return std::to_string(wrap + 1); }, false, 0},
		{"TwentyDigits", Kind::file, fixed("99999999999999999999\n"), false, 0},
		{"HugeRunOfDigits", Kind::file, fixed(std::string(8 << 20, '7')), false, 0},
		{"HugeRunOfZerosThenPid", Kind::file, [](pid_t p) { return std::string(8 << 20, '0') + s(p); }, true, 0},
		{"HugeWhiteSpaceThenPid", Kind::file, [](pid_t p) { return std::string(8 << 20, ' ') + s(p); }, true, 0},
		{"PidThenHugeTail", Kind::file, [](pid_t p) { return s(p) + "\n" + std::string(8 << 20, 'x'); }, true, 0},
		{"Directory", Kind::directory, fixed(""), false, KVOR_ERR_PID_CREATE},
		{"Symlink", Kind::symlink, fixed(""), false, KVOR_ERR_PID_CREATE},
		// Creation over a FIFO would write into a pipe: refused, never a hang.
		{"Fifo", Kind::fifo, fixed(""), false, KVOR_ERR_PID_CREATE},
	};
}

void plant(const ContentCase &c, pid_t live)
{
	switch (c.kind) {
	case Kind::file:
		kt::write_file(P, c.contents(live));
		break;
	case Kind::directory:
		ASSERT_EQ(mkdir(P.c_str(), 0755), 0);
		break;
	case Kind::symlink:
		kt::write_file("/run/target", s(live) + "\n");
		ASSERT_EQ(symlink("/run/target", P.c_str()), 0);
		break;
	case Kind::fifo:
		ASSERT_EQ(mkfifo(P.c_str(), 0644), 0);
		break;
	}
}

class HostileContents : public testing::TestWithParam<ContentCase> {};

TEST_P(HostileContents, ReadRefuseStopAndCreate)
{
	const ContentCase &c = GetParam();
	SyslogCatcher log;
	kt::make_dirs(dir);
	const pid_t live = kt::spawn_sleeper(kt::Reaper::init);
	plant(c, live);
	store_daemon_name("svcd");
	const hostile::Snapshot before = hostile::snapshot();

	kt::Fields seen = kt::run_child([&](kt::Report &r) {
		errno = kt::caller_errno;
		const int read = read_running_pid();
		const int read_errno = errno;
		r.add("read", read);
		r.add("read_errno", read_errno);
		r.add("refuse", kvor_daemon(nullptr, nullptr, nullptr, nullptr,
		                            KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH, nullptr));
		// Only where nothing live is named: a stop would kill the sleeper.
		r.add("stop", read > 0 ? 0
		                       : kvor_daemon(nullptr, nullptr, nullptr, nullptr, KVOR_KILL_RUNNING,
		                                     nullptr));
	});
	ASSERT_EQ(seen["exit"], "0");
	const int read = std::stoi(seen["read"]);
	const int read_errno = std::stoi(seen["read_errno"]);
	const int refuse = std::stoi(seen["refuse"]);
	const int stop = std::stoi(seen["stop"]);
	EXPECT_EQ(read, c.names_live ? live : -1);
	if (c.names_live) {
		EXPECT_EQ(read_errno, kt::caller_errno);
	}
	EXPECT_EQ(refuse, c.names_live ? KVOR_ERR_ALREADY_RUNNING : 0);
	if (!c.names_live) {
		EXPECT_EQ(stop, KVOR_ERR_KILL);
	}
	EXPECT_TRUE(kt::alive(live)) << "the stop signalled a process the file does not name";
	EXPECT_EQ(hostile::changes(before, hostile::snapshot()), std::set<std::string>{})
		<< "reading and a failed stop write nothing";

	const std::string created = kt::run_child([&] {
		return kvor_create_pid_file() == c.create ? 0 : 1;
	}).what();
	EXPECT_EQ(created, "") << "creation over it";
	std::set<std::string> changed = hostile::changes(before, hostile::snapshot());
	changed.erase(P);
	EXPECT_EQ(changed, std::set<std::string>{}) << "creation wrote beside the PID file";
	if (c.kind == Kind::symlink) {
		EXPECT_EQ(kt::read_file("/run/target"), s(live) + "\n") << "the link was followed";
	}
	kill(live, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileContents, testing::ValuesIn(content_cases()),
                         kt::case_name);

// A FIFO at the path whose large buffer a few writers keep full: a reader
// of it would scan zeros for as long as they write, and find "1" in a FIFO
// of ones. The check, the stop and the removal at exit each return at once,
// finding no instance, and the removal unlinks the FIFO as it would garbage.
struct FifoCase {
	const char *name;
	std::string text; // what the writers repeat
};
void PrintTo(const FifoCase &c, std::ostream *os) { kt::print_case(c, os); }

class FullFifo : public testing::TestWithParam<FifoCase> {};

std::vector<pid_t> start_writers(const std::string &text, int count)
{
	std::string chunk;
	while (chunk.size() < 65536)
		chunk += text;
	kt::Pipe wrote;
	std::vector<pid_t> writers;
	for (int i = 0; i < count; ++i) {
		std::fflush(nullptr);
		const pid_t pid = fork();
		if (pid == 0) {
			wrote.close_read();
			const int fd = open(P.c_str(), O_RDWR | O_CLOEXEC);
			fcntl(fd, F_SETPIPE_SZ, 1 << 20);
			if (fd < 0 || write(fd, chunk.data(), chunk.size()) <= 0)
				_exit(1);
			wrote.close_write();
			for (;;)
				(void)!write(fd, chunk.data(), chunk.size());
		}
		writers.push_back(pid);
	}
	wrote.close_write();
	wrote.receive_all();
	return writers;
}

TEST_P(FullFifo, HoldsNoOne)
{
	const FifoCase &c = GetParam();
	SyslogCatcher log;
	kt::make_dirs(dir);
	store_daemon_name("svcd");
	ASSERT_EQ(mkfifo(P.c_str(), 0644), 0);
	const std::vector<pid_t> writers = start_writers(c.text, 3);

	kt::Fields seen = kt::run_child([&](kt::Report &r) {
		errno = kt::caller_errno;
		r.add("read", read_running_pid());
		r.add("read_errno", errno);
		r.add("refuse", kvor_daemon(nullptr, nullptr, nullptr, nullptr,
		                            KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH, nullptr));
		r.add("stop", kvor_daemon(nullptr, nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, nullptr));
	});
	EXPECT_EQ(seen["exit"], "0") << "the check or the stop read the FIFO";
	EXPECT_EQ(seen["read"], "-1");
	EXPECT_EQ(seen["read_errno"], std::to_string(kt::caller_errno));
	EXPECT_EQ(seen["refuse"], "0");
	EXPECT_EQ(seen["stop"], std::to_string(KVOR_ERR_KILL));

	// The FIFO goes back over the creator's own file before it exits.
	const std::string aside = dir + "/fifo";
	const kt::Ending ending = kt::run_child([&] {
		if (rename(P.c_str(), aside.c_str()) != 0 || kvor_create_pid_file() != 0 ||
		    rename(aside.c_str(), P.c_str()) != 0)
			return 1;
		std::exit(0);
	});
	EXPECT_EQ(ending.what(), "") << "the removal at exit";
	EXPECT_FALSE(kt::exists(P)) << "the removal at exit left the FIFO";
	for (const pid_t w : writers) {
		kill(w, SIGKILL);
		kt::reap(w);
	}
}

INSTANTIATE_TEST_SUITE_P(Hostile, FullFifo,
                         testing::Values(FifoCase{"Zeros", "0"}, FifoCase{"Ones", "1\n"}),
                         kt::case_name);

} // namespace
