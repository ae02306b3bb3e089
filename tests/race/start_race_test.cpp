// SPDX-License-Identifier: MIT
// Many starters at once for one name, each refusing to start over a live
// instance and writing the PID file. Exactly one wins: the check is made
// again under the file's lock at creation, so the file holds one complete
// line naming the one starter that succeeded, and every other starter is
// refused. The starters' ids straddle a change in digit count, where a
// shorter line written over a longer one would leave the longer one's tail
// behind without the cut made under the lock.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

#include "frame/frame.h"
#include "kvor_test.h"

namespace {

const std::string &P = kt::svcd_pid;
constexpr int starters = 12;
constexpr int rounds = 24;

// Reads the starters' reports, one "pid=result" line each, until count have
// come or the bound has passed.
std::map<pid_t, int> read_results(int fd, int count)
{
	std::map<pid_t, int> results;
	std::string text;
	char buf[512];
	for (int waited = 0; static_cast<int>(results.size()) < count && waited < 20000;) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, 100) <= 0) {
			waited += 100;
			continue;
		}
		const ssize_t n = read(fd, buf, sizeof buf);
		if (n <= 0)
			break;
		text.append(buf, static_cast<size_t>(n));
		const size_t whole = text.rfind('\n') + 1; // npos + 1 is 0: no whole line yet
		for (const auto &[pid, result] : kt::parse(text.substr(0, whole)))
			results[std::stoi(pid)] = std::stoi(result);
		text.erase(0, whole);
	}
	return results;
}

// Starters released at once, each calling kvor_daemon with options and
// reporting its result from the process the call returned in. A winner
// stays alive as the instance the file names; so does a refused one, unless
// refused_leave.
struct Race {
	std::vector<pid_t> starters; // the forked processes, reaped by the caller
	std::map<pid_t, int> results;
};

Race run_race(int options, bool refused_leave)
{
	int go[2], report[2];
	Race race;
	if (pipe2(go, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0)
		return race;
	std::fflush(nullptr);
	for (int i = 0; i < starters; ++i) {
		const pid_t pid = fork();
		if (pid == 0) {
			close(go[1]);
			char c;
			while (read(go[0], &c, 1) < 0 && errno == EINTR) {
			}
			const int r = kvor_daemon(nullptr, nullptr, nullptr, nullptr, options, nullptr);
			kt::Report line;
			line.add(std::to_string(getpid()), r);
			(void)!write(report[1], line.text().data(), line.text().size());
			if (r != 0 && refused_leave)
				_exit(1);
			for (;;)
				pause();
		}
		race.starters.push_back(pid);
	}
	close(go[0]);
	close(report[1]);
	close(go[1]); // all starters go at once
	race.results = read_results(report[0], starters);
	close(report[0]);
	return race;
}

TEST(StartRace, FileAlwaysHoldsOneCompleteLineOfAWinner)
{
	// No syslog catcher: a dozen refusals at once would fill its queue and
	// hold the starters in send() while the test waits for their reports.
	kt::make_dirs(kt::svcd_dir);
	store_daemon_name("svcd");
	int torn = 0, several_winners = 0;
	for (int round = 0; round < rounds; ++round) {
		// 100, 1000, 10000, 100000 in turn (where the next pid can be chosen).
		int boundary = 100;
		for (int i = 0; i < round % 4; ++i)
			boundary *= 10;
		(void)kt::next_pid_is(boundary - starters / 2);

		const Race race = run_race(KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE | KVOR_NO_DETACH, false);
		const std::vector<pid_t> &pids = race.starters;
		const std::map<pid_t, int> &results = race.results;

		ASSERT_EQ(results.size(), static_cast<size_t>(starters));
		int winners = 0;
		for (const auto &[pid, r] : results) {
			EXPECT_TRUE(r == 0 || r == KVOR_ERR_ALREADY_RUNNING) << "starter " << pid << ": " << r;
			winners += r == 0;
		}
		EXPECT_EQ(winners, 1) << "round " << round;
		several_winners += winners > 1;
		const std::string contents = kt::read_file(P);
		const bool one_line = std::regex_match(contents, std::regex("[1-9][0-9]*\n"));
		torn += !one_line;
		EXPECT_TRUE(one_line) << "round " << round << ": \"" << contents << "\"";
		if (one_line) {
			const auto named = results.find(std::stoi(contents));
			EXPECT_TRUE(named != results.end() && named->second == 0)
				<< "the file names " << contents << " which did not start";
		}

		for (const pid_t pid : pids)
			kill(pid, SIGKILL);
		for (const pid_t pid : pids)
			kt::reap(pid);
		unlink(P.c_str());
	}
	std::printf("start race: %d rounds of %d starters, %d with more than one winner, %d torn files\n",
	            rounds, starters, several_winners, torn);
}

// The same as a service starts: each starter detaches, and the result comes
// from the detached child. Exactly one starter's process exits with 0 (a
// refusal ends it with 1, in its own process or by its child's report);
// afterwards exactly one instance lives, the file names it, and one stop
// leaves none.
TEST(StartRace, DetachingStartersLeaveOneInstanceThatOneStopEnds)
{
	kt::make_dirs(kt::svcd_dir);
	store_daemon_name("svcd");
	for (int round = 0; round < 6; ++round) {
		const Race race = run_race(KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE | KVOR_NO_CHDIR |
		                               KVOR_NO_CLOSE,
		                           true);
		int zero_exits = 0;
		for (const pid_t pid : race.starters) {
			const int code = kt::exit_code(kt::reap(pid));
			EXPECT_TRUE(code == 0 || code == 1) << "starter " << pid << " ended with " << code;
			zero_exits += code == 0;
		}
		EXPECT_EQ(zero_exits, 1) << "round " << round << ": starters' exit statuses";
		const std::map<pid_t, int> &results = race.results;

		ASSERT_EQ(results.size(), static_cast<size_t>(starters));
		std::vector<pid_t> winners;
		for (const auto &[pid, r] : results) {
			EXPECT_TRUE(r == 0 || r == KVOR_ERR_ALREADY_RUNNING) << "starter " << pid << ": " << r;
			if (r == 0)
				winners.push_back(pid);
		}
		ASSERT_EQ(winners.size(), 1u) << "round " << round;
		EXPECT_EQ(kt::read_file(P), std::to_string(winners[0]) + "\n");
		EXPECT_EQ(kvor_daemon(nullptr, nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, nullptr), 0);
		// The refused children exit on their own; the sandbox's init reaps them.
		for (const auto &[pid, r] : results) {
			for (int i = 0; i < 2000 && kt::alive(pid); ++i)
				usleep(1000);
			EXPECT_FALSE(kt::alive(pid)) << "instance " << pid << " outlived the stop";
		}
		EXPECT_FALSE(kt::exists(P));
	}
}

} // namespace
