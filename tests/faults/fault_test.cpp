// SPDX-License-Identifier: MIT
#include "fault_test.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kvor.h"

namespace ft {

// Support for the fault tests: it sets injection rules, parks a process at an armed call over a
// socket pair, reads another process's descriptors from /proc and hands out log lines in portions.
// arm() resets first, so nth counts from there. new_lines() moves seen_ past what it returns, and
// use_name() relies on that to drop the success line.
void arm(const std::vector<Arm> &arms)
{
	kvf_reset();
	for (const Arm &a : arms)
		kvf_arm(a.fn, a.nth, a.times, a.action, a.value);
}

Hold::Hold()
{
	// With both ends at -1, poll ignores the descriptor and reached() times out with false.
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0)
		fds_[0] = fds_[1] = -1;
}

Hold::~Hold()
{
	close(fds_[0]);
	close(fds_[1]);
}

bool Hold::reached(int timeout_ms)
{
	pollfd p{fds_[0], POLLIN, 0};
	char byte;
	return poll(&p, 1, timeout_ms) == 1 && read(fds_[0], &byte, 1) == 1;
}

void Hold::release() { (void)!write(fds_[0], "g", 1); }

pid_t start_armed(const std::vector<Arm> &arms, const std::function<int()> &call, int want)
{
	std::fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		arm(arms);
		// _exit skips the exit handlers and stdio flushing inherited from the test process.
		_exit(call() == want ? 0 : 1);
	}
	return pid;
}

std::vector<std::pair<int, long>> descriptors_to(pid_t pid, const std::string &target)
{
	std::vector<std::pair<int, long>> found;
	const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return found;
	while (const dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		char link[PATH_MAX] = {};
		if (readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1) < 0 || link != target)
			continue;
		const std::string info =
			kt::read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
		const size_t at = info.find("flags:");
		// The 6 skips "flags:" and the number is octal: "flags: 02" gives 2. Without that line the
		// flags are -1.
		found.push_back({std::atoi(e->d_name),
		                 at == std::string::npos ? -1 : std::strtol(info.c_str() + at + 6, nullptr, 8)});
	}
	closedir(d);
	return found;
}

void Faults::use_name(const char *name)
{
	ASSERT_EQ(kvor_daemon(name, nullptr, nullptr, nullptr, KVOR_NO_DETACH, nullptr), 0);
	new_lines(1);
	kvf_reset();
}

pid_t Faults::record_live_instance()
{
	kt::make_dirs(kt::svcd_dir);
	use_name("svcd");
	const pid_t live = kt::spawn_sleeper(kt::Reaper::init);
	kt::write_file(kt::svcd_pid, std::to_string(live) + "\n");
	return live;
}

std::vector<LogLine> Faults::new_lines(size_t count)
{
	const std::vector<LogLine> all = log.wait_for(seen_ + count);
	// The clamp keeps the start within the log if it holds fewer than seen_ lines. With seen_ 3
	// and 5 lines, the last 2 return.
	std::vector<LogLine> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
	seen_ = all.size();
	return fresh;
}

} // namespace ft
