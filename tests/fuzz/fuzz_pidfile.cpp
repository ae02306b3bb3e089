// SPDX-License-Identifier: MIT
// Arbitrary PID-file contents: the reader gives the first integer when it
// is a live id in 1..INT_MAX, else -1, keeps the caller's errno when it
// finds one, and leaves no descriptor open.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/frame.h"
#include "pidfile/pidfile.h"

namespace {

// errno set before a call; no call of the library produces it, so "kept" shows.
constexpr int caller_errno = 4321;

const char *const path = "/var/run/fz/fz.pid";

int expected(const uint8_t *data, size_t size)
{
	// Up to the first NUL, which ends a number as any non-digit does.
	const std::string text(reinterpret_cast<const char *>(data), size);
	long long value = 0;
	if (std::sscanf(text.c_str(), "%lld", &value) != 1 || value <= 0 || value > INT_MAX)
		return -1;
	if (value > 1 && kill(static_cast<pid_t>(value), 0) != 0)
		return -1;
	return static_cast<int>(value);
}

// Whether any descriptor of this process still refers to the PID file (the
// sanitizers' own pipes come and go, so the lowest free number is no guide).
bool pid_file_open()
{
	DIR *d = opendir("/proc/self/fd");
	bool found = false;
	while (const dirent *e = readdir(d)) {
		char link[256] = "";
		const std::string fd = std::string("/proc/self/fd/") + e->d_name;
		if (readlink(fd.c_str(), link, sizeof link - 1) > 0 && std::strstr(link, "fz.pid") != nullptr)
			found = true;
	}
	closedir(d);
	return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const bool ready = [] {
		mkdir("/var/run/fz", 0755);
		store_daemon_name("fz");
		return true;
	}();
	(void)ready;
	const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (write(fd, data, size) != static_cast<ssize_t>(size))
		std::abort();
	close(fd);

	errno = caller_errno;
	const int pid = read_running_pid();
	const int err = errno;
	if (pid != expected(data, size))
		std::abort();
	if (pid > 0 && err != caller_errno)
		std::abort();
	if (pid_file_open())
		std::abort(); // the reader left its descriptor open
	return 0;
}
