#include "internal.h"

const char *pid_file_path(const char *name)
{
	const bool named = name != nullptr && *name != '\0';
	// snprintf cuts an over-long name at the buffer's end; nothing longer is built.
	std::snprintf(pid_path_buffer, sizeof pid_path_buffer, "%s%s%s%s.pid", "/var/run/",
	              named ? name : "", named ? "/" : "", named ? name : "unknown");
	return pid_path_buffer;
}
