// SPDX-License-Identifier: MIT
#include <stdarg.h>
#include <syslog.h>

#include "frame/frame.h"

void log_msg(int priority, const char *format, ...)
{
	if (quiet_flag)
		return;
	ErrnoScope keep; // "%m" has read the failure's errno; the caller keeps it too
	va_list args;
	va_start(args, format);
	vsyslog(priority, format, args);
	va_end(args);
}
