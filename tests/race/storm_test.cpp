// SPDX-License-Identifier: MIT
// Every operation under a storm of signals whose handler does not restart
// interrupted calls gives what it gives without one: the same result, errno,
// log lines and PID file.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "frame/frame.h"
#include "kvor_test.h"

namespace {

const std::string &P = kt::svcd_pid;

std::string self(const std::string &contents)
{
	return contents == std::to_string(getpid()) + "\n" ? "self" : "\"" + contents + "\"";
}

std::string outcome(int result)
{
	std::ostringstream out;
	out << "result " << result << " errno " << errno << " file "
	    << (kt::exists(P) ? self(kt::read_file(P)) : "gone");
	return out.str();
}

struct Op {
	const char *name;
	std::function<void()> setup; // in the test, before each run
	std::function<std::string()> run;
	bool needs_root = false;
};
void PrintTo(const Op &op, std::ostream *os) { *os << op.name; }

int start(const char *user, const char *group, int options)
{
	errno = kt::caller_errno;
	return kvor_daemon("svcd", nullptr, user, group, options, nullptr);
}

pid_t live_instance;
pid_t lock_holder;

// An empty PID file whose lock another process holds: a creation waits its
// bounded second for it, then writes anyway.
void hold_the_lock()
{
	kt::write_file(P, "");
	lock_holder = kt::spawn_sleeper(kt::Reaper::test, [] {
		const int fd = open(P.c_str(), O_RDONLY);
		flock(fd, LOCK_EX);
		return true;
	});
}

std::vector<Op> ops()
{
	auto none = [] {};
	return {
		{"Create", none, [] { return outcome(start(nullptr, nullptr, KVOR_NO_DETACH | KVOR_CREATE_PID_FILE)); }},
		{"RefuseOverLiveInstance",
		 [] {
			 if (live_instance == 0)
				 live_instance = kt::spawn_sleeper(kt::Reaper::init);
			 kt::write_file(P, std::to_string(live_instance) + "\n");
		 },
		 [] { return outcome(start(nullptr, nullptr, KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH)); }},
		{"RefuseOverVanishedInstance",
		 [] {
			 // Far above any id the sandbox's namespace hands out.
			 ASSERT_NE(kill(3999999, 0), 0);
			 kt::write_file(P, "3999999\n");
		 },
		 [] { return outcome(start(nullptr, nullptr, KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH)); }},
		{"StopLiveInstance", [] { kt::write_file(P, std::to_string(kt::spawn_sleeper(kt::Reaper::init)) + "\n"); },
		 [] { return outcome(start(nullptr, nullptr, KVOR_KILL_RUNNING)); }},
		{"StopOverUnreapedChild", none,
		 [] {
			 // A zombie before the stop reads, in both runs alike.
			 const pid_t zombie = kt::spawn_zombie();
			 kt::write_file(P, std::to_string(zombie) + "\n");
			 const int r = start(nullptr, nullptr, KVOR_KILL_RUNNING);
			 const bool kept = kt::read_file(P) == std::to_string(zombie) + "\n";
			 unlink(P.c_str());
			 kt::reap(zombie);
			 return outcome(r) + " kept " + std::to_string(kept);
		 }},
		{"CreateWhileAnotherHoldsTheLock", hold_the_lock,
		 [] { return outcome(start(nullptr, nullptr, KVOR_NO_DETACH | KVOR_CREATE_PID_FILE)); }},
		{"NoSuchUser", none, [] { return outcome(start("nosuchuser", "svc", KVOR_NO_DETACH)); }},
		{"SwitchUser", none,
		 [] {
			 const int r = start("svc", "svc", KVOR_NO_DETACH);
			 std::ostringstream out;
			 out << outcome(r) << " uid " << getuid() << ' ' << geteuid() << " gid " << getgid();
			 return out.str();
		 },
		 true},
		{"DetachAndCreate", none,
		 [] {
			 const int r = start(nullptr, nullptr, KVOR_NO_CHDIR | KVOR_NO_CLOSE | KVOR_CREATE_PID_FILE);
			 return outcome(r) + " own session " + std::to_string(getsid(0) == getpid());
		 }},
		// The child waits out the lock, so the storm falls on its caller's
		// process waiting for the report: that process must still exit 0.
		{"DetachAndCreateWhileAnotherHoldsTheLock", hold_the_lock,
		 [] {
			 const int r = start(nullptr, nullptr, KVOR_NO_CHDIR | KVOR_NO_CLOSE | KVOR_CREATE_PID_FILE);
			 return outcome(r) + " own session " + std::to_string(getsid(0) == getpid());
		 }},
	};
}

class Storm : public testing::TestWithParam<Op> {};

TEST_P(Storm, SameOutcomeAsWithout)
{
	const Op &op = GetParam();
	if (op.needs_root)
		KVOR_REQUIRE_ROOT();
	SyslogCatcher log;
	kt::make_dirs(kt::svcd_dir);
	store_daemon_name("svcd");
	std::string seen[2];
	std::vector<LogLine> logged[2];
	int storm_hits = 0;
	size_t lines = 0;
	for (int storm = 0; storm < 2; ++storm) {
		unlink(P.c_str());
		op.setup();
		kt::Fields got = kt::run_child([&](kt::Report &r) {
			std::optional<kt::SignalStorm> signals;
			if (storm)
				signals.emplace();
			const std::string o = op.run();
			r.add("hits", signals ? signals->stop() : 0);
			r.add("outcome", kt::one_line(o));
		});
		EXPECT_EQ(got["exit"], "0") << "the caller's process, storm " << storm;
		seen[storm] = got["outcome"];
		if (storm)
			storm_hits = std::stoi(got["hits"]);
		const std::vector<LogLine> all = log.drain(100);
		logged[storm].assign(all.begin() + static_cast<long>(lines), all.end());
		lines = all.size();
		if (lock_holder > 0) {
			kill(lock_holder, SIGKILL);
			kt::reap(lock_holder);
			lock_holder = 0;
		}
	}
	EXPECT_EQ(seen[1], seen[0]);
	EXPECT_EQ(logged[1], logged[0]);
	EXPECT_FALSE(seen[0].empty());
	std::printf("%s: %d signals during the stormy run; %s\n", op.name, storm_hits, seen[0].c_str());
	if (live_instance > 0)
		kill(live_instance, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Race, Storm, testing::ValuesIn(ops()),
                         kt::case_name);

} // namespace
