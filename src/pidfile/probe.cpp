// SPDX-License-Identifier: MIT
#include <signal.h>

#include "pidfile/pidfile.h"

namespace {

enum class Ended { yes, no, unknown };

// A pidfd answers for a fraction of what /proc/PID/stat costs; unknown where
// pidfds are missing, refused by a filter, or cannot name pid (a thread's id).
Ended pidfd_says(pid_t pid)
{
	Fd fd(open_pidfd(pid));
	if (!fd)
		return errno == ESRCH ? Ended::yes : Ended::unknown;
	const int exited = pidfd_exited(fd.get());
	if (exited < 0)
		return Ended::unknown;
	return exited > 0 ? Ended::yes : Ended::no;
}

} // namespace

// A process whose main thread alone has ended shows Z as well; only the
// thread count tells it from one that has wholly exited.
bool has_exited(pid_t pid)
{
	if (proc_state(pid) != 'Z')
		return false;
	unsigned long threads = 0;
	return proc_status_field(pid, "Threads", &threads) && threads == 1;
}

// kill(pid, 0) succeeds on a zombie, which an init that reaps slowly, or
// never, may keep for good: it is no running instance.
int probe_process(pid_t pid)
{
	if (kill(pid, 0) != 0)
		return -1;
	ErrnoScope err; // the pidfd's own failures are no answer
	const Ended ended = pidfd_says(pid);
	if (ended == Ended::yes || (ended == Ended::unknown && has_exited(pid))) {
		errno = ESRCH;
		err.capture();
		return -1;
	}
	return 0;
}

// 1 is init, which never ends: a probe would tell nothing, and one from a
// caller that is not root would be refused.
bool is_running_instance(pid_t pid) { return pid == 1 || probe_process(pid) == 0; }
