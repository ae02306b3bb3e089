#include <signal.h>
#include <string.h>
#include <syslog.h>

#include "pidfile/pidfile.h"
#include "process/process.h"

namespace {

constexpr int stop_polls = 1000;

int no_instance(int error)
{
	log_msg(LOG_WARNING, "Failed to kill daemon: %s", strerror(error));
	return KVOR_ERR_KILL;
}

int kill_failed()
{
	log_msg(LOG_ERR, "Failed call to kill() function. %m");
	return KVOR_ERR_UNEXPECTED;
}

} // namespace

int stop_running_daemon()
{
	errno = 0;
	pid_file_facts facts{};
	const pid_t pid = read_recorded_pid(&facts);
	if (pid <= 0 && facts.opened && !facts.regular && !may_signal_recorded(pid, &facts))
		return no_instance(EPERM); // not read, and refused as a file root may not trust
	if (pid <= 0)
		return no_instance(errno);
	if (!may_signal_recorded(pid, &facts))
		return no_instance(EPERM);

	if (kill(pid, SIGKILL) != 0)
		return errno == ESRCH ? KVOR_OK : kill_failed();
	for (int i = 0; i < stop_polls; ++i) {
		if (kill(pid, 0) != 0) {
			if (errno != ESRCH)
				return kill_failed();
			remove_pid_file();
			return KVOR_OK;
		}
		sleep_millisecond();
	}
	return no_instance(errno);
}
