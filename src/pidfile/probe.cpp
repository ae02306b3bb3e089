#include <signal.h>

#include "pidfile/pidfile.h"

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
	if (has_exited(pid)) {
		errno = ESRCH;
		return -1;
	}
	return 0;
}
