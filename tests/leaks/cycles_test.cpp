// SPDX-License-Identifier: MIT
// 10,000 cycles of create, read and stop in one process: no descriptor
// stays open and the heap grows by nothing but what the design keeps, the
// stored name and one at-exit entry per creation (glibc's table, 32 entries
// to a block). KVOR_LEAK_CYCLES sets a smaller count for slow runs
// (valgrind); the figures are printed for the record.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "frame/frame.h"
#include "pidfile/pidfile.h"
#include "kvor_test.h"

namespace {

const std::string &P = kt::svcd_pid;

long heap_in_use()
{
	return static_cast<long>(mallinfo2().uordblks);
}

int cycles()
{
	const char *env = std::getenv("KVOR_LEAK_CYCLES");
	return env != nullptr ? std::atoi(env) : 10000;
}

TEST(Leaks, CreateReadStopCycles)
{
	kt::make_dirs(kt::svcd_dir);
	signal(SIGCHLD, SIG_IGN); // victims vanish when killed, no zombies
	const int n = cycles();
	// Warm up once, so that stdio, syslog and the loader have made their
	// one-time allocations before the count starts.
	store_daemon_name("svcd");
	ASSERT_EQ(kvor_create_pid_file(), 0);
	ASSERT_EQ(read_running_pid(), getpid());
	unlink(P.c_str());

	const int fds_before = kt::open_fds();
	const long heap_before = heap_in_use();
	std::string line;
	for (int i = 0; i < n; ++i) {
		ASSERT_EQ(kvor_create_pid_file(), 0) << "cycle " << i;
		ASSERT_EQ(read_running_pid(), getpid()) << "cycle " << i;
		const pid_t victim = kt::spawn_sleeper();
		line = std::to_string(victim) + "\n";
		const int fd = open(P.c_str(), O_WRONLY | O_TRUNC);
		ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
		close(fd);
		ASSERT_EQ(kvor_daemon("svcd", nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, nullptr), 0)
			<< "cycle " << i;
		ASSERT_FALSE(kt::exists(P)) << "cycle " << i;
	}
	const int fds_after = kt::open_fds();
	const long grown = heap_in_use() - heap_before;

	// What the design keeps: the name (replaced by each stop request's
	// name, same size) and the at-exit entries, a block of 32 at a time.
	constexpr long exit_block = 1056; // 16 + 32 * 32 bytes, as malloc rounds it
	const long name = static_cast<long>(std::strlen(daemon_name) + 1);
	const long blocks = (n + 31) / 32 + 1;
	const long allowed = name + blocks * exit_block;
	std::printf("leaks: %d cycles of create, read and stop: descriptors %d before, %d after; "
	            "heap %+ld bytes (%.1f per cycle) = %ld at-exit blocks of %ld bytes %+ld; "
	            "allowed %ld (the name: %ld)\n",
	            n, fds_before, fds_after, grown, static_cast<double>(grown) / n,
	            grown / exit_block, exit_block, grown % exit_block, allowed, name);
	EXPECT_EQ(fds_after, fds_before);
	EXPECT_LE(grown, allowed);
}

} // namespace
