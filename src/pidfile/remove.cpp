#include <syslog.h>

#include "internal.h"

void remove_pid_file()
{
	if (::unlink(pid_file_path(daemon_name)) != 0)
		log_msg(LOG_ERR, "Failed to remove PID-file %s. %m", pid_file_path(daemon_name));
}
