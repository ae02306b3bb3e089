// SPDX-License-Identifier: MIT
#include "pidfile/pidfile.h"

namespace {

char pid_path_buffer[1024]; // the last path built

// Copies text to out, never past limit; returns the new end.
char *append(char *out, const char *limit, const char *text)
{
	while (out < limit && *text != '\0')
		*out++ = *text++;
	return out;
}

} // namespace

// Built by hand: snprintf's format machinery was the largest user-space
// cost of a PID-file check. An over-long name is cut at the buffer's end.
const char *pid_file_path(const char *name)
{
	const bool named = name != nullptr && *name != '\0';
	const char *const limit = pid_path_buffer + sizeof pid_path_buffer - 1;
	char *out = append(pid_path_buffer, limit, "/var/run/");
	if (named) {
		out = append(out, limit, name);
		out = append(out, limit, "/");
		out = append(out, limit, name);
	} else {
		out = append(out, limit, "unknown");
	}
	out = append(out, limit, ".pid");
	*out = '\0';
	return pid_path_buffer;
}
