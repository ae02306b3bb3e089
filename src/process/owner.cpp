#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "internal.h"

namespace {

// The real user id from /proc/PID/status. The /proc/PID directory's owner
// is no guide: it follows the effective id and dumpability, not the real id.
bool real_uid_of(pid_t pid, uid_t &uid)
{
	char path[32];
	std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
	Fd fd(open_retry(path, O_RDONLY | O_CLOEXEC));
	if (!fd)
		return false;
	char text[4096];
	ssize_t n;
	do
		n = ::read(fd.get(), text, sizeof text - 1);
	while (n < 0 && errno == EINTR);
	if (n <= 0)
		return false;
	text[n] = '\0';
	const char *line = std::strstr(text, "\nUid:");
	if (line == nullptr)
		return false;
	char *end;
	const unsigned long value = std::strtoul(line + 5, &end, 10);
	if (end == line + 5)
		return false;
	uid = static_cast<uid_t>(value);
	return true;
}

} // namespace

// A service writes its PID file after dropping to its own user, so that user
// controls what the file names. Root stops only a process of the owner of
// the very file the id came from, and only from a plain file: a FIFO or a
// hard link could put any id, or any owner, in front of it.
bool may_signal_recorded(pid_t pid, const pid_file_facts &facts)
{
	if (geteuid() != 0)
		return true;
	if (!facts.plain)
		return false;
	if (facts.owner == 0)
		return true;
	const int saved = errno;
	uid_t real = 0;
	const bool allowed = real_uid_of(pid, real) && real == facts.owner;
	errno = saved;
	return allowed;
}
