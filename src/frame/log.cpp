#include <stdarg.h>
#include <syslog.h>

#include "frame/frame.h"

void log_msg(int priority, const char *format, ...)
{
	if (quiet_flag)
		return;
	const int saved = errno;
	va_list args;
	va_start(args, format);
	vsyslog(priority, format, args);
	va_end(args);
	errno = saved;
}
