#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pidfile/pidfile.h"
#include "process/process.h"

namespace {

// The real user id from /proc/PID/status. The /proc/PID directory's owner
// is no guide: it follows the effective id and dumpability, not the real id.
bool real_uid_of(pid_t pid, uid_t *uid)
{
	char path[32];
	snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
	Fd fd(open_retry(path, O_RDONLY | O_CLOEXEC));
	if (!fd)
		return false;
	char text[4096];
	const ssize_t n = read_retry(fd.get(), text, sizeof text - 1);
	if (n <= 0)
		return false;
	text[n] = '\0';
	const char *line = strstr(text, "\nUid:");
	if (line == nullptr)
		return false;
	char *end;
	const unsigned long value = strtoul(line + 5, &end, 10);
	if (end == line + 5)
		return false;
	*uid = static_cast<uid_t>(value);
	return true;
}

} // namespace

// A service writes its PID file after dropping to its own user, so that user
// controls what the file names. Root stops only a process of the owner of
// the very file the id came from, and only from a plain file: a FIFO or a
// hard link could put any id, or any owner, in front of it.
bool may_signal_recorded(pid_t pid, const pid_file_facts *facts)
{
	if (geteuid() != 0)
		return true;
	if (!facts->plain())
		return false;
	if (facts->owner == 0)
		return true;
	ErrnoScope err;
	uid_t real = 0;
	return real_uid_of(pid, &real) && real == facts->owner;
}
